#include "throttle.h"

#include <algorithm>

namespace fenceloom {

namespace {

using Clock = std::chrono::steady_clock;

// Separate key spaces: an account named like an address must not share its
// count with that address. The newline cannot occur in either part.
std::string pair_key(const std::string& address, const std::string& user)
{
    return "pair " + address + "\n" + user;
}

std::string address_key(const std::string& address)
{
    return "address " + address;
}

long long wait_for(const Throttle& throttle, const std::string& key, Clock::time_point now)
{
    const auto found = throttle.by_key.find(key);
    if (found == throttle.by_key.end() || found->second.blocked_until <= now)
        return 0;
    // Rounded up: an answer of 0 seconds would invite a retry that fails.
    return std::chrono::ceil<std::chrono::seconds>(found->second.blocked_until - now).count();
}

bool is_stale(const Throttle& throttle, const Failures& failures, Clock::time_point now)
{
    return failures.blocked_until <= now && now - failures.last >= throttle.memory;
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

void set_block(const Throttle& throttle, Failures& failures, int free, Clock::time_point now)
{
    const int over = failures.count - free;
    if (over < 0)
        return;
    // 1, 2, 4, ... seconds; the shift is capped before it could overflow.
    const auto wait = std::chrono::seconds(1LL << std::min(over, 20));
    failures.blocked_until = now + std::min<std::chrono::seconds>(wait, throttle.longest_wait);
}

void count_failure(Throttle& throttle, const std::string& key, int free, Clock::time_point now)
{
    auto found = throttle.by_key.find(key);
    if (found == throttle.by_key.end()) {
        make_room(throttle, now);
        found = throttle.by_key.emplace(key, Failures{}).first;
    } else if (is_stale(throttle, found->second, now)) {
        found->second = Failures{};
    }
    found->second.count += 1;
    found->second.last = now;
    set_block(throttle, found->second, free, now);
}

}  // namespace

Admission begin_attempt(Throttle& throttle, const std::string& address, const std::string& user,
                        Clock::time_point now)
{
    std::lock_guard guard(throttle.lock);
    const long long wait = std::max(wait_for(throttle, pair_key(address, user), now),
                                    wait_for(throttle, address_key(address), now));
    if (wait > 0)
        return {Refusal::throttled, wait};
    // One check at a time per address: a burst of guesses sent at once is
    // taken one by one, each counted before the next may start.
    if (throttle.checks >= throttle.max_checks || throttle.checking.contains(address))
        return {Refusal::busy, 1};
    throttle.checks += 1;
    throttle.checking.insert(address);
    count_failure(throttle, pair_key(address, user), throttle.free_tries, now);
    count_failure(throttle, address_key(address), throttle.free_address_tries, now);
    return {};
}

void end_attempt(Throttle& throttle, const std::string& address, const std::string& user, bool right,
                 Clock::time_point now)
{
    std::lock_guard guard(throttle.lock);
    throttle.checks -= 1;
    throttle.checking.erase(address);
    if (!right) {
        // The wait runs from the answer, not from the start of the check.
        for (const auto& [key, free] : {std::pair{pair_key(address, user), throttle.free_tries},
                                        std::pair{address_key(address), throttle.free_address_tries}})
            if (const auto found = throttle.by_key.find(key); found != throttle.by_key.end())
                set_block(throttle, found->second, free, now);
        return;
    }
    throttle.by_key.erase(pair_key(address, user));
    const auto found = throttle.by_key.find(address_key(address));
    if (found != throttle.by_key.end()) {
        found->second.count = std::max(0, found->second.count - 1);
        if (found->second.count < throttle.free_address_tries)
            found->second.blocked_until = {};
    }
}

}  // namespace fenceloom
