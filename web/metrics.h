// The web server's numbers for a monitoring system, in the Prometheus text
// format: how applies ended since the web server started, the apply
// waiting for confirmation, how long ago an apply was last confirmed, and
// whether the supervisor is still there.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace fenceloom {

// The outcomes an apply is counted under, in the order they are shown.
inline constexpr std::array<std::string_view, 5> counted_outcomes = {"installed", "refused", "confirmed",
                                                                     "rolled_back", "rollback_failed"};

// Since the web server started: a scraper sees a restart as a counter reset.
struct OutcomeCounts {
    std::array<std::atomic<long long>, counted_outcomes.size()> counts = {};
};

// Counts `outcome` when it is one of counted_outcomes; others (the
// baseline) are not applies.
void count_outcome(OutcomeCounts& counts, std::string_view outcome);

struct MetricsSnapshot {
    std::array<long long, counted_outcomes.size()> applies = {};
    std::optional<long long> pending_seconds_left;  // none when nothing waits
    std::optional<long long> last_confirmed_age;    // seconds; none before the first confirmed apply
    bool supervisor_up = true;
};

MetricsSnapshot snapshot_counts(const OutcomeCounts& counts);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const MetricsSnapshot& snapshot);

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace fenceloom
