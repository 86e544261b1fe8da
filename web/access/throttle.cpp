// SPDX-License-Identifier: GPL-3.0-or-later
#include "throttle.h"

#include <algorithm>
#include <cmath>

namespace fenceloom {

namespace {

using Clock = std::chrono::steady_clock;

// Separate key spaces: an account named like an address must not share its
// count with that address. The newline cannot occur in either part.
std::string attempt_key(const std::string& client, const std::string& user, const std::string& device)
{
    return device.empty() ? "pair " + client + "\n" + user : "device " + device + "\n" + user;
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

// A full table loses its stale entries first, then its oldest.
template <typename Table, typename Stale, typename Age>
void make_room(Table& table, std::size_t most, Stale stale, Age age)
{
    if (table.size() < most)
        return;
    std::erase_if(table, [&](const auto& entry) { return stale(entry.second); });
    while (table.size() >= most)
        table.erase(std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
            return age(a.second) < age(b.second);
        }));
}

void set_block(const Throttle& throttle, Failures& failures, Clock::time_point now)
{
    const int over = failures.count - throttle.free_tries;
    if (over < 0)
        return;
    // 1, 2, 4, ... seconds; the shift is capped before it could overflow.
    const auto wait = std::chrono::seconds(1LL << std::min(over, 20));
    failures.blocked_until = now + std::min<std::chrono::seconds>(wait, throttle.longest_wait);
}

void count_failure(Throttle& throttle, const std::string& key, Clock::time_point now)
{
    auto found = throttle.by_key.find(key);
    if (found == throttle.by_key.end()) {
        make_room(
            throttle.by_key, throttle.max_entries,
            [&](const Failures& f) { return is_stale(throttle, f, now); },
            [](const Failures& f) { return f.last; });
        found = throttle.by_key.emplace(key, Failures{}).first;
    } else if (is_stale(throttle, found->second, now)) {
        found->second = Failures{};
    }
    found->second.count += 1;
    found->second.last = now;
    set_block(throttle, found->second, now);
}

// The account's allowance brought up to `now`.
Allowance& allowance_of(Throttle& throttle, const std::string& user, Clock::time_point now)
{
    const double full = throttle.account_guesses;
    auto found = throttle.by_account.find(user);
    if (found == throttle.by_account.end()) {
        // An allowance that has filled up again says no more than a new one.
        const auto full_again = [&](const Allowance& a) {
            return a.left + std::chrono::duration<double>(now - a.updated) / throttle.account_refill >= full;
        };
        make_room(throttle.by_account, throttle.max_entries, full_again,
                  [](const Allowance& a) { return a.updated; });
        return throttle.by_account.emplace(user, Allowance{full, now}).first->second;
    }
    Allowance& allowance = found->second;
    const double refilled = std::chrono::duration<double>(now - allowance.updated) / throttle.account_refill;
    allowance.left = std::min(full, allowance.left + std::max(0.0, refilled));
    allowance.updated = now;
    return allowance;
}

long long account_wait(Throttle& throttle, const std::string& user, Clock::time_point now)
{
    const Allowance& allowance = allowance_of(throttle, user, now);
    if (allowance.left >= 1)
        return 0;
    const double seconds =
        (1 - allowance.left) * std::chrono::duration<double>(throttle.account_refill).count();
    return std::max(1LL, static_cast<long long>(std::ceil(seconds)));
}

void leave_line(Throttle& throttle, const std::string& key)
{
    if (const auto found = throttle.place_of.find(key); found != throttle.place_of.end()) {
        throttle.waiting.erase(found->second);
        throttle.place_of.erase(found);
    }
}

// Names whose place has lapsed leave the line from its head, so the head
// is always one that was refused a moment ago.
void drop_lapsed(Throttle& throttle, Clock::time_point now)
{
    while (!throttle.waiting.empty() &&
           now - throttle.waiting.begin()->second.last_refused > throttle.keeps_place) {
        throttle.place_of.erase(throttle.waiting.begin()->second.key);
        throttle.waiting.erase(throttle.waiting.begin());
    }
}

// Refused for now: the key keeps or takes its place in the line.
void wait_in_line(Throttle& throttle, const std::string& key, bool device, Clock::time_point now)
{
    if (const auto found = throttle.place_of.find(key); found != throttle.place_of.end()) {
        throttle.waiting.at(found->second).last_refused = now;
        return;
    }
    if (throttle.waiting.size() >= throttle.max_entries) {
        std::erase_if(throttle.waiting, [&](const auto& entry) {
            const bool lapsed = now - entry.second.last_refused > throttle.keeps_place;
            if (lapsed)
                throttle.place_of.erase(entry.second.key);
            return lapsed;
        });
        if (throttle.waiting.size() >= throttle.max_entries)
            return;
    }
    const std::pair<int, std::uint64_t> place{device ? 0 : 1, throttle.arrivals++};
    throttle.waiting.emplace(place, WaitingName{key, now});
    throttle.place_of.emplace(key, place);
}

}  // namespace

Admission begin_attempt(Throttle& throttle, const std::string& client, const std::string& user,
                        Clock::time_point now, const std::string& device)
{
    std::lock_guard guard(throttle.lock);
    const std::string key = attempt_key(client, user, device);
    long long wait = wait_for(throttle, key, now);
    if (device.empty())
        wait = std::max(wait, account_wait(throttle, user, now));
    if (wait > 0)
        return {Refusal::throttled, wait};
    // One check at a time per key: a burst of guesses sent at once is taken
    // one by one, each counted before the next may start.
    if (throttle.checking.contains(key))
        return {Refusal::busy, 1};
    drop_lapsed(throttle, now);
    const bool first_in_line = throttle.waiting.empty() || throttle.waiting.begin()->second.key == key;
    if (throttle.checks >= throttle.max_checks || !first_in_line) {
        wait_in_line(throttle, key, !device.empty(), now);
        return {Refusal::busy, 1};
    }
    leave_line(throttle, key);
    throttle.checks += 1;
    throttle.checking.insert(key);
    count_failure(throttle, key, now);
    if (device.empty())
        allowance_of(throttle, user, now).left -= 1;
    return {};
}

void end_attempt(Throttle& throttle, const std::string& client, const std::string& user, bool right,
                 Clock::time_point now, const std::string& device)
{
    std::lock_guard guard(throttle.lock);
    const std::string key = attempt_key(client, user, device);
    throttle.checks -= 1;
    throttle.checking.erase(key);
    if (!right) {
        // The wait runs from the answer, not from the start of the check.
        if (const auto found = throttle.by_key.find(key); found != throttle.by_key.end())
            set_block(throttle, found->second, now);
        return;
    }
    throttle.by_key.erase(key);
    if (device.empty()) {
        Allowance& allowance = allowance_of(throttle, user, now);
        allowance.left = std::min<double>(throttle.account_guesses, allowance.left + 1);
    }
}

}  // namespace fenceloom
