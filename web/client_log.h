// Log lines about one client, rate-limited: a client that repeats a refused
// request thousands of times must not flood the journal. Each address gets
// a few lines a minute; the rest are counted and the count is logged once
// its next line gets through.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fenceloom {

struct ClientLog {
    int lines_per_minute = 5;
    std::size_t max_clients = 1000;

    struct Window {
        std::chrono::steady_clock::time_point start;
        int lines = 0;
        long long left_out = 0;
    };
    std::mutex lock;
    std::unordered_map<std::string, Window> by_address;
};

// Writes `line` to the journal unless `address` has had its share.
void journal_client(ClientLog& log, const std::string& address, std::string_view line);

}  // namespace fenceloom
