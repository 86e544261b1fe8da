// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics.h"

namespace fenceloom {

namespace {

// Turns a snapshot of the web server's numbers into one page of text, and copies the live sign-in
// counters into such a snapshot. metrics_text appends everything to a single string, so the order
// of its calls is the order of the page. A family call has to come right before the samples of the
// same metric, and the name is passed by hand to both, so a rename must touch each of them.
// Optional values that are unset drop their whole family, header included.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` is pasted straight after the name, so it must be empty or a complete block in braces as
// label() builds it. With empty labels and the value 1 the line reads "fenceloom_pending 1".
void sample(std::string& out, std::string_view name, std::string_view labels, long long value)
{
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Returns a whole block with a single pair: the value a"b under the name version becomes
// {version="a\"b"}. Only the value is escaped, so `name` must already be a valid label name.
std::string label(std::string_view name, std::string_view value)
{
    std::string text = "{";
    text += name;
    text += "=\"";
    // The label value rules of the text format: backslash, quote and line
    // feed escaped.
    for (char c : value) {
        if (c == '\\' || c == '"')
            text += '\\';
        // A line feed is replaced, since a raw one would cut the sample line in two. Backslash and
        // quote only got a prefix above and are themselves appended in the else branch.
        if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text + "\"}";
}

// `counts` is indexed in step with credential_names, so N must not exceed its size. A count of
// zero is written too, so each credential has its series from the first scrape.
template <std::size_t N>
void by_credential(std::string& out, std::string_view name, const std::array<long long, N>& counts)
{
    for (std::size_t i = 0; i < N; ++i)
        sample(out, name, label("credential", credential_names[i]), counts[i]);
}

}  // namespace

// Fills in the sign-in counts alone. The other fields keep their defaults, among them
// supervisor_up as true, until the caller sets them.
MetricsSnapshot snapshot_counts(const SignInCounts& sign_ins)
{
    MetricsSnapshot snapshot;
    for (std::size_t i = 0; i < credential_names.size(); ++i) {
        // Each counter is loaded atomically but by itself, so sign-ins that happen during the loop
        // may show in one count and not yet in another.
        snapshot.sign_ins_failed[i] = sign_ins.failed[i].load();
        snapshot.sign_ins_throttled[i] = sign_ins.throttled[i].load();
    }
    return snapshot;
}

std::string metrics_text(const MetricsSnapshot& s)
{
    std::string out;
    family(out, "fenceloom_build_info", "gauge",
           "Always 1; the version of the running web server as a label.");
    sample(out, "fenceloom_build_info", label("version", s.version), 1);
    family(out, "process_start_time_seconds", "gauge", "When the web server started, in Unix seconds.");
    sample(out, "process_start_time_seconds", "", s.process_start);

    // Attempts and ends apart: every installed apply later ends once, so
    // the ends never sum to more than the installs.
    family(out, "fenceloom_apply_attempts_total", "counter",
           "Applies asked for since the web server started, by result: installed (live and waiting for "
           "confirmation) or refused (by nft or the reload).");
    for (const OutcomeCount& attempts : s.attempts)
        sample(out, "fenceloom_apply_attempts_total", label("result", attempts.outcome), attempts.count);
    family(out, "fenceloom_applies_ended_total", "counter",
           "Installed applies that ended since the web server started, by how: confirmed, rolled_back, or "
           "rollback_failed (the previous ruleset could not be put back).");
    for (const OutcomeCount& ended : s.ended)
        sample(out, "fenceloom_applies_ended_total", label("outcome", ended.outcome), ended.count);

    family(out, "fenceloom_pending", "gauge", "1 while an apply waits for confirmation.");
    // What counts is whether a deadline is present, not its value: a deadline of 0 would still
    // give 1 here and its own family below.
    sample(out, "fenceloom_pending", "", s.pending_deadline ? 1 : 0);
    if (s.pending_deadline) {
        family(out, "fenceloom_pending_deadline_timestamp_seconds", "gauge",
               "When the waiting apply is rolled back unless confirmed, in Unix seconds; absent when none "
               "waits.");
        sample(out, "fenceloom_pending_deadline_timestamp_seconds", "", *s.pending_deadline);
    }
    if (s.last_confirmed) {
        family(out, "fenceloom_last_confirmed_apply_timestamp_seconds", "gauge",
               "When the newest confirmed apply in the history was made, in Unix seconds; absent before "
               "the first.");
        sample(out, "fenceloom_last_confirmed_apply_timestamp_seconds", "", *s.last_confirmed);
    }

    family(out, "fenceloom_sign_ins_failed_total", "counter",
           "Sign-ins refused since the web server started for a wrong password or an unknown or expired "
           "token, by credential.");
    by_credential(out, "fenceloom_sign_ins_failed_total", s.sign_ins_failed);
    family(out, "fenceloom_sign_ins_throttled_total", "counter",
           "Sign-ins turned away unchecked since the web server started because of earlier failures or "
           "too many at once, by credential.");
    by_credential(out, "fenceloom_sign_ins_throttled_total", s.sign_ins_throttled);

    family(out, "fenceloom_supervisor_up", "gauge",
           "1 while the supervisor that installs rulesets is there.");
    sample(out, "fenceloom_supervisor_up", "", s.supervisor_up ? 1 : 0);
    // A count of 0 is still written, which keeps "no foreign tables" apart from "no listing to
    // count them in".
    if (s.foreign_tables) {
        family(out, "fenceloom_foreign_tables", "gauge",
               "Tables in the kernel's ruleset that the live ruleset file does not define; absent without a "
               "listing of the kernel's ruleset.");
        sample(out, "fenceloom_foreign_tables", "", *s.foreign_tables);
    }
    return out;
}

}  // namespace fenceloom
