// SPDX-License-Identifier: GPL-3.0-or-later
#include "client_log.h"

#include "client_address.h"
#include "journal.h"

namespace fenceloom {

namespace {

// Starts the window afresh once its minute is over; returns the lines it
// left out until then.
long long renew(ClientLog::Window& window, std::chrono::steady_clock::time_point now)
{
    if (now - window.start < std::chrono::minutes(1))
        return 0;
    const long long left_out = window.left_out;
    window = {now, 0, 0};
    return left_out;
}

}  // namespace

void journal_client(ClientLog& log, const std::string& address, std::string_view line)
{
    const auto now = std::chrono::steady_clock::now();
    const std::string client = client_of(address);
    long long left_out = 0;
    {
        std::lock_guard guard(log.lock);
        // A table of many clients is simply started afresh: the limit over
        // all of them still holds.
        if (log.by_client.size() >= log.max_clients && !log.by_client.contains(client))
            log.by_client.clear();
        ClientLog::Window& window = log.by_client[client];
        left_out = renew(window, now);
        renew(log.all, now);
        if (window.lines >= log.lines_per_minute || log.all.lines >= log.all_lines_per_minute) {
            window.left_out += 1;
            return;
        }
        window.lines += 1;
        log.all.lines += 1;
    }
    if (left_out > 0)
        log_warning(std::to_string(left_out) + " more lines about " + client + " were left out");
    log_warning(line);
}

}  // namespace fenceloom
