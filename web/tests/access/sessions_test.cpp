// SPDX-License-Identifier: GPL-3.0-or-later
// Sessions: the token finds its session until sign-out, idle and absolute
// expiry, and the table's bound.

#include "sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace fenceloom {
namespace {

// The token goes to the client while the table is keyed by a digest of it, so the test has to look
// sessions up by token and inspect the keys separately.
TEST(Sessions, TokenFindsItsSessionUntilSignOut)
{
    Sessions sessions;
    std::string token;
    Session started;
    ASSERT_FALSE(start_session(sessions, "admin", "hash", token, started));
    // The token and the CSRF value are each 64 characters and must differ, since pages that carry
    // the CSRF value would otherwise give away the token.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(started.csrf.size(), 64u);
    EXPECT_NE(token, started.csrf);

    Session found;
    EXPECT_EQ(find_session(sessions, token, found), SessionState::signed_in);
    EXPECT_EQ(found.user, "admin");
    EXPECT_EQ(found.csrf, started.csrf);
    EXPECT_EQ(found.account_hash, "hash");
    // Dropping one character leaves 63. A near match and an empty token are both unknown, not
    // expired.
    EXPECT_EQ(find_session(sessions, token.substr(1), found), SessionState::unknown);
    EXPECT_EQ(find_session(sessions, "", found), SessionState::unknown);
    // The lookup above has already succeeded, so the table holds an entry and this loop does check
    // a key.
    for (const auto& [digest, session] : sessions.by_digest)
        EXPECT_NE(digest, token) << "the token itself is kept";

    end_session(sessions, token);
    EXPECT_EQ(find_session(sessions, token, found), SessionState::unknown);
}

TEST(Sessions, IdleSessionsExpireOnceAndUseRenewsThem)
{
    Sessions sessions;
    // The busy session is looked up at about 0.4, 0.8 and 1.2 seconds. Each gap is under the
    // one-second limit but their sum is over it, so the last lookup succeeds only if the earlier
    // ones renewed the session.
    sessions.idle = std::chrono::seconds(1);
    std::string idle_token, busy_token;
    Session session;
    ASSERT_FALSE(start_session(sessions, "a", "h", idle_token, session));
    ASSERT_FALSE(start_session(sessions, "b", "h", busy_token, session));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(find_session(sessions, busy_token, session), SessionState::signed_in);
    }
    // The idle token is left out of the loop because looking it up would renew it. The first late
    // lookup reports the expiry and removes the entry, so the second finds nothing.
    EXPECT_EQ(find_session(sessions, idle_token, session), SessionState::expired);
    EXPECT_EQ(find_session(sessions, idle_token, session), SessionState::unknown)
        << "an expired session is gone";
}

TEST(Sessions, TheTableIsBoundedAndDropsTheLeastRecentlyUsed)
{
    Sessions sessions;
    sessions.max_count = 3;
    std::vector<std::string> tokens(4);
    Session session;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(start_session(sessions, "u" + std::to_string(i), "h", tokens[i], session));
    // Using the first makes the second the least recently used.
    EXPECT_EQ(find_session(sessions, tokens[0], session), SessionState::signed_in);
    // The table is full with u0, u1 and u2, and u0 was just used. Starting u3 must therefore drop
    // u1, where dropping by age of creation would have taken u0.
    ASSERT_FALSE(start_session(sessions, "u3", "h", tokens[3], session));
    EXPECT_EQ(sessions.by_digest.size(), 3u);
    EXPECT_EQ(find_session(sessions, tokens[1], session), SessionState::unknown);
    for (int i : {0, 2, 3})
        EXPECT_EQ(find_session(sessions, tokens[i], session), SessionState::signed_in) << i;
}

TEST(Sessions, BusySessionsStillEndAtTheirAbsoluteLifetime)
{
    Sessions sessions;
    // An idle limit of 60 seconds cannot be reached here, which leaves max_age as the only
    // possible cause of the expiry.
    sessions.idle = std::chrono::seconds(60);
    sessions.max_age = std::chrono::seconds(1);
    std::string token;
    Session session;
    ASSERT_FALSE(start_session(sessions, "a", "h", token, session));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(find_session(sessions, token, session), SessionState::signed_in);
    }
    // Three sleeps of 250 ms and this one of 400 ms add up to 1.15 seconds, past max_age, although
    // the last use was only 0.4 seconds ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(find_session(sessions, token, session), SessionState::expired) << "use renewed the lifetime";
}

}  // namespace
}  // namespace fenceloom
