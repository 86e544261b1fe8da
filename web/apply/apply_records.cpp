// SPDX-License-Identifier: GPL-3.0-or-later
#include "apply_records.h"

#include "journal.h"
#include "state_layout.h"

#include <chrono>
#include <ctime>

namespace fenceloom {

namespace {

void count(ApplyRecords& records, Outcome outcome)
{
    ++records.counted[static_cast<std::size_t>(outcome)];
}

// The pending apply an earlier run left, once the file and the database
// (`recorded`, its pending record) have been heard.
std::optional<Pending> leftover(ApplyRecords& records, const PendingRead& file,
                                const std::optional<Pending>& recorded)
{
    if (file.state == PendingState::unknown)
        return recorded;
    if (file.state == PendingState::none)
        // The file is cleared only after the database, so a record there
        // is the newer word; rolling back is the safe reading of it.
        return recorded;
    // The database closes an apply before the file is cleared: a crash in
    // between leaves a closed entry behind a waiting file.
    HistoryEntry entry;
    bool found = false;
    if (!recorded && !find_entry(records.store, file.pending.id, entry, nullptr, found) && found &&
        entry.outcome != Outcome::installed)
        return std::nullopt;
    return file.pending;
}

// Names the ruleset `pending` installed by its digest where its record
// does not: the history keeps the text of every apply still pending. Only
// a database that names the same apply pending (`recorded`) is asked, as
// one begun anew may have given its id to another.
void learn_candidate(ApplyRecords& records, Pending& pending, const std::optional<Pending>& recorded)
{
    if (!pending.candidate_sha256.empty() || !recorded || recorded->id != pending.id)
        return;
    HistoryEntry entry;
    std::string text;
    bool found = false;
    if (!find_entry(records.store, pending.id, entry, &text, found) && found && !text.empty())
        pending.candidate_sha256 = ruleset_sha256(text);
}

}  // namespace

Failure open_records(ApplyRecords& records, const std::string& dir, std::size_t history_keep)
{
    const std::string pending_path = dir + "/" + std::string(pending_file_name);
    // Read before the database is opened, so that nothing the database
    // does can stand between a pending apply and its rollback.
    const PendingRead file = read_pending_file(pending_path);
    if (file.state == PendingState::unknown && !file.missing)
        log_warning("the pending file cannot say whether an apply waits (" + file.why +
                    "); the database is asked instead");
    if (Failure f = open_pending_file(pending_path, records.pending_file))
        log_warning("applies cannot be recorded: " + *f);
    if (Failure f = open_state(dir, history_keep, records.store))
        return f;
    std::lock_guard hold(records.lock);
    std::optional<Pending> recorded;
    if (Failure f = stored_pending(records.store, recorded))
        log_error("reading the pending apply from the database: " + *f);
    records.pending = leftover(records, file, recorded);
    if (records.pending) {
        learn_candidate(records, *records.pending, recorded);
        const long long left = records.pending->confirm_by - static_cast<long long>(std::time(nullptr));
        records.pending->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(left);
    }
    Failure f = records.pending ? write_pending(records.pending_file, *records.pending)
                                : clear_pending(records.pending_file);
    if (f)
        log_warning("rewriting the pending file: " + *f);
    return std::nullopt;
}

Failure begin_apply(ApplyRecords& records, HistoryEntry& entry, const std::string& text, Pending& pending,
                    const std::function<void()>& recorded)
{
    std::lock_guard hold(records.lock);
    Failure f = record_apply(records.store, entry, text, pending, [&] {
        Failure written = write_pending(records.pending_file, pending);
        if (!written && recorded)
            recorded();
        return written;
    });
    if (f) {
        if (Failure cleared = clear_pending(records.pending_file))
            log_warning("clearing the pending file: " + *cleared);
        return f;
    }
    records.pending = pending;
    return std::nullopt;
}

void count_installed(ApplyRecords& records)
{
    count(records, Outcome::installed);
}

void finish_apply(ApplyRecords& records, long long id, Outcome outcome, const std::string& error,
                  const std::string& output, bool replaced_is_live)
{
    std::lock_guard hold(records.lock);
    records.pending.reset();
    count(records, outcome);
    Failure closed = close_apply(records.store, id, outcome, error, output, replaced_is_live);
    if (closed)
        log_warning("recording the outcome of apply " + std::to_string(id) + " failed: " + *closed);
    if (Failure f = clear_pending(records.pending_file, closed.has_value()))
        log_warning("clearing the pending file after apply " + std::to_string(id) + " failed: " + *f);
}

ConfirmStatus confirm_pending(ApplyRecords& records, long long id, const std::function<void()>& recorded)
{
    std::lock_guard hold(records.lock);
    if (!records.pending || records.pending->id != id)
        return ConfirmStatus::not_pending;
    if (Failure f = close_apply(records.store, id, Outcome::confirmed, "", "", false)) {
        log_warning("confirming apply " + std::to_string(id) + " cannot be recorded: " + *f);
        return ConfirmStatus::not_recorded;
    }
    if (recorded)
        recorded();
    records.pending.reset();
    count(records, Outcome::confirmed);
    if (Failure f = clear_pending(records.pending_file, false))
        log_warning("clearing the pending file after confirming apply " + std::to_string(id) + ": " + *f);
    return ConfirmStatus::confirmed;
}

Failure record_put_back(ApplyRecords& records, HistoryEntry& entry, const std::string& text)
{
    std::lock_guard hold(records.lock);
    count(records, entry.outcome);
    return add_entry(records.store, entry, text);
}

std::optional<Pending> pending_apply(ApplyRecords& records)
{
    std::lock_guard hold(records.lock);
    return records.pending;
}

Failure list_history(ApplyRecords& records, const HistoryQuery& query, std::vector<HistoryEntry>& entries,
                     bool& more)
{
    std::lock_guard hold(records.lock);
    return list_entries(records.store, query, entries, more);
}

Failure find_history_entry(ApplyRecords& records, long long id, HistoryEntry& entry, std::string* text,
                           bool& found)
{
    std::lock_guard hold(records.lock);
    return find_entry(records.store, id, entry, text, found);
}

Failure live_history_entry(ApplyRecords& records, std::optional<long long>& id, std::string& text)
{
    std::lock_guard hold(records.lock);
    return live_entry(records.store, id, text);
}

long long times_counted(const ApplyRecords& records, Outcome outcome)
{
    return records.counted[static_cast<std::size_t>(outcome)].load();
}

}  // namespace fenceloom
