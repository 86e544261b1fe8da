#include "throttle.h"

#include <algorithm>

namespace fenceloom {

namespace {

using Clock = std::chrono::steady_clock;

// Separate key spaces: an account named like an address must not share its
// count with that address.
std::string address_key(const std::string& address)
{
    return "address " + address;
}

std::string user_key(const std::string& user)
{
    return "user " + user;
}

long long wait_for(const Throttle& throttle, const std::string& key, Clock::time_point now)
{
    const auto found = throttle.by_key.find(key);
    if (found == throttle.by_key.end() || found->second.blocked_until <= now)
        return 0;
    const auto left = found->second.blocked_until - now;
    // Rounded up: an answer of 0 seconds would invite a retry that fails.
    return std::chrono::ceil<std::chrono::seconds>(left).count();
}

// A record is forgotten once its block has passed and the longest wait has
// gone by since, so a patient user starts afresh.
bool is_stale(const Throttle& throttle, const Failures& failures, Clock::time_point now)
{
    return failures.blocked_until <= now && now - failures.last >= throttle.longest_wait;
}

void make_room(Throttle& throttle, Clock::time_point now)
{
    if (throttle.by_key.size() < throttle.max_entries)
        return;
    std::erase_if(throttle.by_key, [&](const auto& entry) { return is_stale(throttle, entry.second, now); });
    while (throttle.by_key.size() >= throttle.max_entries) {
        auto oldest =
            std::min_element(throttle.by_key.begin(), throttle.by_key.end(),
                             [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        throttle.by_key.erase(oldest);
    }
}

void count_failure(Throttle& throttle, const std::string& key, Clock::time_point now)
{
    auto found = throttle.by_key.find(key);
    if (found == throttle.by_key.end()) {
        make_room(throttle, now);
        found = throttle.by_key.emplace(key, Failures{}).first;
    } else if (is_stale(throttle, found->second, now)) {
        found->second = Failures{};
    }
    Failures& failures = found->second;
    failures.count += 1;
    failures.last = now;
    const int over = failures.count - throttle.free_tries;
    if (over >= 0) {
        // 1, 2, 4, ... seconds; the shift is capped before it could overflow.
        const auto wait = std::chrono::seconds(1LL << std::min(over, 20));
        failures.blocked_until = now + std::min<std::chrono::seconds>(wait, throttle.longest_wait);
    }
}

}  // namespace

long long seconds_to_wait(Throttle& throttle, const std::string& address, const std::string& user)
{
    std::lock_guard guard(throttle.lock);
    const auto now = Clock::now();
    return std::max(wait_for(throttle, address_key(address), now), wait_for(throttle, user_key(user), now));
}

void note_failure(Throttle& throttle, const std::string& address, const std::string& user)
{
    std::lock_guard guard(throttle.lock);
    const auto now = Clock::now();
    count_failure(throttle, address_key(address), now);
    count_failure(throttle, user_key(user), now);
}

void note_success(Throttle& throttle, const std::string& address, const std::string& user)
{
    std::lock_guard guard(throttle.lock);
    throttle.by_key.erase(address_key(address));
    throttle.by_key.erase(user_key(user));
}

}  // namespace fenceloom
