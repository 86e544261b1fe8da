// Sign-in attempts, counted before the password is checked, so that a burst
// sent at once is held back as surely as one sent in turn.
//
// Failures slow down the pair (account, client address) they come from,
// and past a larger count the address as a whole, so one address cannot
// spray guesses over many names. Each wait doubles up to a ceiling of a few
// seconds: the pace of guessing is held down by the waits and by the few
// password checks allowed at once, while nobody's failures keep an admin
// with the right password out for longer than the ceiling. The table is
// bounded, so a flood of addresses or names cannot exhaust memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace fenceloom {

struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point blocked_until;
};

struct Throttle {
    int free_tries = 5;           // per account and address
    int free_address_tries = 20;  // per address, over all names
    std::chrono::seconds longest_wait{3};
    // A count is forgotten this long after its last failure.
    std::chrono::seconds memory{900};
    // Password checks running at once, in all and from one address.
    int max_checks = 2;
    std::size_t max_entries = 10000;

    std::mutex lock;
    std::unordered_map<std::string, Failures> by_key;
    std::unordered_set<std::string> checking;  // addresses with a check running
    int checks = 0;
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

// Admits an attempt by `address` for `user` at time `now` and counts it as
// a failure until end_attempt says otherwise.
Admission begin_attempt(Throttle& throttle, const std::string& address, const std::string& user,
                        std::chrono::steady_clock::time_point now);

// Ends an admitted attempt at time `now`; a right password takes its count
// back and clears the pair's failures.
void end_attempt(Throttle& throttle, const std::string& address, const std::string& user, bool right,
                 std::chrono::steady_clock::time_point now);

}  // namespace fenceloom
