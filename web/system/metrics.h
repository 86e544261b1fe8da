// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's numbers for a monitoring system, in the Prometheus text
// format: which build runs and since when, apply attempts apart from how
// installed applies ended, the apply waiting for confirmation and its
// deadline, when an apply was last confirmed, failed and throttled
// sign-ins, whether the supervisor is still there, and how many of the
// kernel's tables someone else added. Points in time are
// Unix timestamps, so that a rule compares them with time().
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

// How many applies came to one outcome since the web server started: a
// scraper sees a restart as a counter reset.
struct OutcomeCount {
    std::string_view outcome;
    long long count = 0;
};

// What a sign-in presented, in the order of credential_names.
enum class Credential { password, token };
inline constexpr std::array<std::string_view, 2> credential_names = {"password", "token"};

struct SignInCounts {
    std::array<std::atomic<long long>, credential_names.size()> failed = {};
    std::array<std::atomic<long long>, credential_names.size()> throttled = {};
};

struct MetricsSnapshot {
    std::string version;
    long long process_start = 0;         // Unix seconds
    std::vector<OutcomeCount> attempts;  // what attempts came to: installed, refused
    std::vector<OutcomeCount> ended;     // how installed applies ended
    std::array<long long, credential_names.size()> sign_ins_failed = {};
    std::array<long long, credential_names.size()> sign_ins_throttled = {};
    std::optional<long long> pending_deadline;  // Unix seconds; none when nothing waits
    std::optional<long long> last_confirmed;    // Unix seconds; none before the first confirmed apply
    bool supervisor_up = true;
    // The kernel's tables the live file does not define; none without a
    // usable listing of the kernel's ruleset.
    std::optional<long long> foreign_tables;
};

MetricsSnapshot snapshot_counts(const SignInCounts& sign_ins);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
std::string metrics_text(const MetricsSnapshot& snapshot);

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace fenceloom
