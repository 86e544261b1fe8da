// SPDX-License-Identifier: GPL-3.0-or-later
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace fenceloom {

namespace {

// A failure is an optional sentence, and compares as one: with another
// failure and with a plain optional, on either side.
TEST(Failure, ComparesAsAnOptionalSentence)
{
    const Failure none;
    const Failure one = "one";
    const std::optional<std::string> nothing;
    const std::optional<std::string> sentence = "one";
    EXPECT_TRUE(none == Failure());
    EXPECT_TRUE(one == Failure("one"));
    EXPECT_FALSE(one == Failure("two"));
    EXPECT_FALSE(none == one);
    EXPECT_TRUE(none == nothing);
    EXPECT_TRUE(nothing == none);
    EXPECT_FALSE(none == sentence);
    EXPECT_FALSE(sentence == none);
    EXPECT_TRUE(one == sentence);
    EXPECT_FALSE(one == nothing);
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_TRUE(one == std::string("one"));
    EXPECT_TRUE(one == "one");
    EXPECT_FALSE(none == "one");
    EXPECT_FALSE(one == std::nullopt);
    EXPECT_TRUE(std::nullopt == none);
    EXPECT_TRUE(one != "two");
}

TEST(Failure, ErrnoIsDescribedByNumberNameAndText)
{
    EXPECT_EQ(describe_errno(EPIPE), "errno 32 (EPIPE): Broken pipe");
    EXPECT_NE(describe_errno(100000).find("100000"), std::string::npos);
}

}  // namespace

}  // namespace fenceloom
