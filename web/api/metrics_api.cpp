// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics_api.h"

#include "journal.h"
#include "json_io.h"
#include "kernel_api.h"
#include "metrics.h"

#include <ctime>

namespace fenceloom {

namespace {

// Unix seconds of "2026-12-16T02:00:00Z", the form the history is written in.
std::optional<long long> unix_time_of(const std::string& iso)
{
    // Zeroed first, since strptime fills only the fields its format names.
    std::tm parts = {};
    const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strptime stops at the first character it cannot use, so text left after the "Z" is refused
    // as well.
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    // timegm takes the fields as UTC, as the "Z" demands; mktime would shift them by the server's
    // own time zone.
    return static_cast<long long>(timegm(&parts));
}

// Set before main runs: the web server's start, near enough for a
// monitoring system to see a restart.
const long long process_start = std::time(nullptr);

// Nothing when the history cannot be read, holds no confirmed entry, or has a time that does not
// parse.
std::optional<long long> last_confirmed(ApplyRecords& records)
{
    HistoryQuery query;
    // One entry is enough as long as list_history gives the newest first.
    query.limit = 1;
    query.outcome = Outcome::confirmed;
    std::vector<HistoryEntry> entries;
    bool more = false;
    if (Failure f = list_history(records, query, entries, more)) {
        log_warning("metrics: reading the history: " + *f);
        return std::nullopt;
    }
    if (entries.empty())
        return std::nullopt;
    return unix_time_of(entries.front().time);
}

}  // namespace

HttpAnswer get_metrics(WebApp& app, const Call&)
{
    MetricsSnapshot snapshot = snapshot_counts(app.sign_ins);
    ApplyRecords& records = app.applier.records;
    // Each listed outcome gets an entry even when its count is zero.
    for (const Outcome outcome : attempt_outcomes)
        snapshot.attempts.push_back({outcome_name(outcome), times_counted(records, outcome)});
    for (const Outcome outcome : ended_outcomes)
        snapshot.ended.push_back({outcome_name(outcome), times_counted(records, outcome)});
    snapshot.version = FENCELOOM_VERSION;
    snapshot.process_start = process_start;
    // With no apply pending, the deadline keeps its default.
    if (const std::optional<Pending> pending = pending_apply(records))
        snapshot.pending_deadline = pending->confirm_by;
    // A failure here or in the foreign table count leaves that one value out; the other numbers
    // are still served.
    snapshot.last_confirmed = last_confirmed(records);
    snapshot.supervisor_up = !app.applier.supervisor_gone;
    snapshot.foreign_tables = foreign_table_count(app);
    HttpAnswer answer;
    answer.body = metrics_text(snapshot);
    set_header(answer, "Content-Type", std::string(metrics_content_type));
    return answer;
}

}  // namespace fenceloom
