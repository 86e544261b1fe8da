/*
 * Counts how applies end and renders those counts, with the present state, as text for a scraper.
 * count_outcome adds to shared atomic counters, snapshot_counts copies them into a plain
 * MetricsSnapshot whose other fields keep their defaults, and metrics_text works from a snapshot
 * alone. Counters, snapshot and output share one index order, that of counted_outcomes.
 */
#include "metrics.h"

namespace fenceloom {

namespace {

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

void sample(std::string& out, std::string_view name, long long value)
{
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Looks a count up by name, so the sum in metrics_text does not depend on the order of
// counted_outcomes. An unknown name gives 0, not an error: an outcome renamed in the table must be
// renamed at the calls too.
long long applies_of(const MetricsSnapshot& s, std::string_view outcome)
{
    for (std::size_t i = 0; i < counted_outcomes.size(); ++i)
        if (counted_outcomes[i] == outcome)
            return s.applies[i];
    return 0;
}

}  // namespace

void count_outcome(OutcomeCounts& counts, std::string_view outcome)
{
    for (std::size_t i = 0; i < counted_outcomes.size(); ++i)
        if (counted_outcomes[i] == outcome)
            ++counts.counts[i];
}

MetricsSnapshot snapshot_counts(const OutcomeCounts& counts)
{
    MetricsSnapshot snapshot;
    // Each load is atomic but the loop as a whole is not: an apply counted meanwhile may show in a
    // later slot and be absent from an earlier one.
    for (std::size_t i = 0; i < counted_outcomes.size(); ++i)
        snapshot.applies[i] = counts.counts[i].load();
    return snapshot;
}

std::string metrics_text(const MetricsSnapshot& s)
{
    std::string out;
    family(out, "fenceloom_applies_total", "counter",
           "Applies since the web server started, by outcome: installed counts every install, and each "
           "install later ends as confirmed, rolled_back or rollback_failed.");
    for (std::size_t i = 0; i < counted_outcomes.size(); ++i)
        out += "fenceloom_applies_total{outcome=\"" + std::string(counted_outcomes[i]) + "\"} " +
               std::to_string(s.applies[i]) + "\n";
    family(out, "fenceloom_rollbacks_total", "counter",
           "Installs put back since the web server started because nobody confirmed them, whether or not "
           "the rollback worked.");
    // Derived from the same snapshot as the series above, so the two agree: 3 rolled_back and 1
    // rollback_failed give 4.
    sample(out, "fenceloom_rollbacks_total", applies_of(s, "rolled_back") + applies_of(s, "rollback_failed"));
    family(out, "fenceloom_pending", "gauge", "1 while an apply waits for confirmation.");
    sample(out, "fenceloom_pending", s.pending_seconds_left ? 1 : 0);
    family(out, "fenceloom_pending_seconds_left", "gauge",
           "Seconds until the waiting apply is rolled back; 0 when none waits.");
    sample(out, "fenceloom_pending_seconds_left", s.pending_seconds_left.value_or(0));
    // Left out altogether when there is no value, since a 0 would read as an apply made just now.
    if (s.last_confirmed_age) {
        family(out, "fenceloom_last_confirmed_apply_age_seconds", "gauge",
               "Seconds since the newest confirmed apply in the history was made.");
        sample(out, "fenceloom_last_confirmed_apply_age_seconds", *s.last_confirmed_age);
    }
    family(out, "fenceloom_supervisor_up", "gauge",
           "1 while the supervisor that installs rulesets is there.");
    sample(out, "fenceloom_supervisor_up", s.supervisor_up ? 1 : 0);
    return out;
}

}  // namespace fenceloom
