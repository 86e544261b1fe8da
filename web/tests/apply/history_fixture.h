// SPDX-License-Identifier: GPL-3.0-or-later
// What the apply tests share: a history database in a test's directory and
// applies recorded in it.
#pragma once

#include "harness.h"
#include "state_store.h"

#include <gtest/gtest.h>

#include <string>

namespace fenceloom {

inline StateStore opened(const TempDir& dir, std::size_t keep = 100)
{
    StateStore store;
    const Failure f = open_state(dir.path, keep, store);
    EXPECT_FALSE(f) << *f;
    return store;
}

inline Failure nothing_more()
{
    return std::nullopt;
}

// Records an apply of `text` by `user` over `previous`; its id.
inline long long applied(StateStore& store, const std::string& user, const std::string& text,
                         const std::string& previous = "previous\n")
{
    HistoryEntry entry;
    entry.user = user;
    Pending pending{0, 1797000000, previous};
    const Failure f = record_apply(store, entry, text, pending, nothing_more);
    EXPECT_FALSE(f) << *f;
    EXPECT_EQ(pending.id, entry.id);
    return entry.id;
}

}  // namespace fenceloom
