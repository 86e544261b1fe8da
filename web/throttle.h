// Failed sign-ins, counted per client address and per account name. A few
// tries are free; after that each failure doubles the wait before the next
// try from that address or for that name, up to a ceiling. The table is
// bounded, so a flood of addresses or names cannot exhaust memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fenceloom {

struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point blocked_until;
};

struct Throttle {
    int free_tries = 5;
    std::chrono::seconds longest_wait{900};
    std::size_t max_entries = 10000;
    std::mutex lock;
    std::unordered_map<std::string, Failures> by_key;
};

// Seconds to wait before `address` may try `user` again; 0 when it may now.
long long seconds_to_wait(Throttle& throttle, const std::string& address, const std::string& user);

void note_failure(Throttle& throttle, const std::string& address, const std::string& user);

// A right password clears both counts.
void note_success(Throttle& throttle, const std::string& address, const std::string& user);

}  // namespace fenceloom
