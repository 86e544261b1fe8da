// SPDX-License-Identifier: GPL-3.0-or-later
// Log lines about one client, rate-limited: a client that repeats a refused
// request thousands of times must not flood the journal. Each client (an
// address prefix, as client_of counts them) gets a few lines a minute, and
// all clients together a few more, so that rotating addresses does not
// lift the limit; the rest are counted and the count is logged once the
// client's next line gets through.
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
    int all_lines_per_minute = 20;
    std::size_t max_clients = 1000;

    struct Window {
        std::chrono::steady_clock::time_point start;
        int lines = 0;
        long long left_out = 0;
    };
    std::mutex lock;
    std::unordered_map<std::string, Window> by_client;
    Window all;
};

// Writes `line` to the journal unless the client `address` belongs to, or
// all clients together, have had their share.
void journal_client(ClientLog& log, const std::string& address, std::string_view line);

}  // namespace fenceloom
