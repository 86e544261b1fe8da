// SPDX-License-Identifier: GPL-3.0-or-later
#include "client_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace fenceloom {

std::string client_of(std::string_view address)
{
    // inet_pton needs a terminated string, which a string_view need not be.
    const std::string text(address);
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return bytes[0] == 127 ? "127.0.0.0/8" : text;
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return text;
    // Clears the last 8 of the 16 bytes, the half past the /64 prefix, so 2001:db8:1:2::9 and
    // 2001:db8:1:2:a::1 both come out as 2001:db8:1:2::/64.
    std::fill(bytes + 8, bytes + 16, 0);
    char shown[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes, shown, sizeof shown);
    return std::string(shown) + "/64";
}

}  // namespace fenceloom
