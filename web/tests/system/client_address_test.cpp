// SPDX-License-Identifier: GPL-3.0-or-later
// Which client an address counts as.

#include "client_address.h"

#include <gtest/gtest.h>

#include <utility>

namespace fenceloom {
namespace {

TEST(ClientAddress, ClientsAreAddressPrefixes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.0/8"},
        {"127.200.3.4", "127.0.0.0/8"},
        {"10.0.0.1", "10.0.0.1"},
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"(accept)", "(accept)"},
    };
    for (const auto& [address, client] : cases)
        EXPECT_EQ(fenceloom::client_of(address), client) << address;
}

}  // namespace
}  // namespace fenceloom
