// SPDX-License-Identifier: GPL-3.0-or-later
// An account whose hash is of the earlier PBKDF2 form, through the whole
// stack: it still signs in, and the start names it with the command that
// replaces its hash.
#include "accounts.h"
#include "web_stack.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace fenceloom {

namespace {

// PBKDF2-HMAC-SHA256 of "correct horse battery", 1000 rounds, salt bytes
// 00 to 0f, as the earlier version stored it.
constexpr const char* earlier_hash = "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
                                     "02169e674d80c0fc7292e8610c8f17be140df062af9aa33ea85eaabecffdf08d";

TEST(EarlierHash, StillSignsInAndIsNamedAtStart)
{
    auto stack = prepare_stack();
    ASSERT_FALSE(
        write_accounts(accounts_path(stack->settings), {{"old", earlier_hash}}, getpwnam("nobody")->pw_gid));
    restart_stack(*stack);
    HttpReply reply;
    sign_in(*stack, "old", "correct horse battery", &reply);
    EXPECT_EQ(reply.status, 200) << reply.body;
    sign_in(*stack, "old", "correct horse batterY", &reply);
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_NE(
        web_stderr(*stack).find("fenceloom-web: the account old has a PBKDF2 hash of an earlier version; "
                                "'fenceloom-user passwd old' replaces it with yescrypt"),
        std::string::npos)
        << web_stderr(*stack);
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

}  // namespace

}  // namespace fenceloom
