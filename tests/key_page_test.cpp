// SPDX-License-Identifier: GPL-3.0-or-later
// The run's key material on its page of its own.

#include "harness.h"
#include "hex.h"
#include "key_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace fenceloom {

namespace {

TEST(ChannelKeys, AreFreshLowercaseHexLinesOfTheDrawnBytes)
{
    ChannelKeys& a = draw_channel_keys();
    ChannelKeys& b = draw_channel_keys();
    for (const ChannelKeys* k : {&a, &b}) {
        std::string_view key(reinterpret_cast<const char*>(k->key.data()), 32);
        std::string_view iv(reinterpret_cast<const char*>(k->iv.data()), 32);
        EXPECT_EQ(line_text(k->key_line), to_hex(key) + "\n");
        EXPECT_EQ(line_text(k->iv_line), to_hex(iv) + "\n");
    }
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(a.key, a.iv);
    wipe_channel_keys(a);
    EXPECT_EQ(a.key, decltype(a.key){});
    EXPECT_EQ(a.iv, decltype(a.iv){});
    EXPECT_EQ(line_text(a.key_line).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(line_text(a.iv_line).find_first_not_of('\0'), std::string::npos);
}

TEST(ChannelKeys, LiveInAMappingLeftOutOfCoreDumpsAndLockedWhenAllowed)
{
    const ChannelKeys& keys = draw_channel_keys();
    const auto at = reinterpret_cast<std::uintptr_t>(&keys);
    const std::vector<Mapping> map = memory_map(getpid());
    const auto page =
        std::find_if(map.begin(), map.end(), [&](const Mapping& m) { return m.start <= at && at < m.end; });
    ASSERT_NE(page, map.end());
    // Not the heap or the stack, whose other contents would then be locked
    // and hidden from core dumps too.
    EXPECT_EQ(page->name, "") << "an anonymous mapping of its own";
    EXPECT_TRUE(page->has_flag("dd")) << page->flags;
    // Root may always lock; others within RLIMIT_MEMLOCK, which is not ours
    // to know here.
    if (geteuid() == 0 && mlock_locks) {
        EXPECT_TRUE(page->has_flag("lo")) << page->flags;
    }
}

}  // namespace

}  // namespace fenceloom
