// SPDX-License-Identifier: GPL-3.0-or-later
// Sign-in attempts, counted before the password is checked, so that a burst
// sent at once is held back as surely as one sent in turn.
//
// A client is an address prefix (client_of, client_address.h): any local user can send from
// every address of 127.0.0.0/8, and a remote one from a whole IPv6 /64.
// Failures slow down the pair (account, client) they come from, and every
// account has an allowance of checked guesses over all clients together,
// so that rotating addresses does not lift the bound. A browser that
// signed in to an account before presents a signed device cookie; its
// attempts count under (account, device) alone, so guesses at the account
// from elsewhere do not keep its admin out. Each wait doubles up to a
// ceiling of a few seconds.
//
// A few password checks run at once. When they are all busy, the name
// refused is remembered in a line of waiting names; the next free check
// goes to the first of them that comes back, a device before any other,
// and a name that does not come back loses its place after a moment. So
// a flood of other names cannot keep an admin who retries out for long.
// The tables are bounded, so a flood of addresses or names cannot exhaust
// memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fenceloom {

struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point blocked_until;
};

// Guesses an account has left over all clients, refilled over time.
struct Allowance {
    double left = 0;
    std::chrono::steady_clock::time_point updated;
};

struct WaitingName {
    std::string key;
    std::chrono::steady_clock::time_point last_refused;
};

struct Throttle {
    int free_tries = 5;  // per account and client, or account and device
    // Checked guesses at one account over all clients: this many at once,
    // and one more each refill; at most 20 in any minute.
    int account_guesses = 10;
    std::chrono::seconds account_refill{6};
    std::chrono::seconds longest_wait{3};
    // A count is forgotten this long after its last failure.
    std::chrono::seconds memory{900};
    // Password checks running at once.
    int max_checks = 2;
    // A waiting name keeps its place this long after its last refusal.
    std::chrono::milliseconds keeps_place{2500};
    std::size_t max_entries = 10000;

    std::mutex lock;
    std::unordered_map<std::string, Failures> by_key;
    std::unordered_map<std::string, Allowance> by_account;
    std::unordered_set<std::string> checking;  // keys with a check running
    int checks = 0;
    // The line: ordered by (device first, then time of first refusal).
    std::map<std::pair<int, std::uint64_t>, WaitingName> waiting;
    std::unordered_map<std::string, std::pair<int, std::uint64_t>> place_of;
    std::uint64_t arrivals = 0;
};

enum class Refusal {
    none,       // admitted: check the password, then call end_attempt
    throttled,  // too many failures: wait `retry_after` seconds
    busy,       // other checks are running: try again in a moment
};

struct Admission {
    Refusal refusal = Refusal::none;
    long long retry_after = 0;
};

// Admits an attempt by `client` for `user` at time `now` and counts it as
// a failure until end_attempt says otherwise. `device` is the verified
// device id the browser presented for `user`, "" for none.
Admission begin_attempt(Throttle& throttle, const std::string& client, const std::string& user,
                        std::chrono::steady_clock::time_point now, const std::string& device = "");

// Ends an admitted attempt at time `now`; a right password takes its count
// back and clears its failures.
void end_attempt(Throttle& throttle, const std::string& client, const std::string& user, bool right,
                 std::chrono::steady_clock::time_point now, const std::string& device = "");

}  // namespace fenceloom
