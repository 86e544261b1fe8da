#include "client_log.h"

#include "journal.h"

namespace fenceloom {

void journal_client(ClientLog& log, const std::string& address, std::string_view line)
{
    const auto now = std::chrono::steady_clock::now();
    long long left_out = 0;
    {
        std::lock_guard guard(log.lock);
        // A table of many addresses is simply started afresh: at worst a
        // few more lines get through.
        if (log.by_address.size() >= log.max_clients && !log.by_address.contains(address))
            log.by_address.clear();
        ClientLog::Window& window = log.by_address[address];
        if (now - window.start >= std::chrono::minutes(1)) {
            left_out = window.left_out;
            window = {now, 0, 0};
        }
        if (window.lines >= log.lines_per_minute) {
            window.left_out += 1;
            return;
        }
        window.lines += 1;
    }
    if (left_out > 0)
        log_warning(std::to_string(left_out) + " more lines about " + address + " were left out");
    log_warning(line);
}

}  // namespace fenceloom
