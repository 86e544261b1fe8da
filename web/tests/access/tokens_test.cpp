// SPDX-License-Identifier: GPL-3.0-or-later
#include "tokens.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <set>

namespace fenceloom {
namespace {

// Both have the form of a stored hash, 64 lowercase hex digits, without belonging to a known
// token. The file tests need only the form.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

TEST(TokenText, LabelsAndGivenTokensFollowTheirPatterns)
{
    // A label has 1 to 64 characters, and both sides of the upper bound are tried. A colon or
    // newline must be refused because the tokens file uses them to separate fields and lines.
    for (const std::string& good :
         std::vector<std::string>{"a", "ci", "deploy-1", "Fleet_2.b", std::string(64, 'x')})
        EXPECT_TRUE(valid_token_label(good)) << good;
    for (const std::string& bad :
         std::vector<std::string>{"", "a b", "a:b", "a/b", "a\n", "é", std::string(65, 'x')})
        EXPECT_FALSE(valid_token_label(bad)) << bad;

    // Given tokens may have 43 to 128 characters from letters, digits, '-' and '_'.
    for (const std::string& good : {std::string(43, 'A'), std::string(128, '0'),
                                    "flt_" + std::string(64, 'f'), "abc-DEF_ghi" + std::string(32, '9')})
        EXPECT_TRUE(valid_token_text(good)) << good;
    // The first two miss the length bounds by one. The others have 61 characters, well within the
    // bounds, so only their last character can be the reason for refusal.
    for (const std::string& bad :
         {std::string(42, 'A'), std::string(129, '0'), std::string(60, 'a') + " ", std::string(60, 'a') + ":",
          std::string(60, 'a') + "=", std::string(60, 'a') + "\n"})
        EXPECT_FALSE(valid_token_text(bad)) << bad;
}

TEST(NewToken, CarriesTwoHundredFiftySixFreshBits)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string token;
        ASSERT_EQ(new_token(token), std::nullopt);
        // Four characters of prefix and 64 hex digits at 4 bits each, which makes the 256 bits.
        ASSERT_EQ(token.size(), 4u + 64u) << token;
        EXPECT_EQ(token.substr(0, 4), "flt_");
        // The search starts at index 4 because the prefix itself holds characters that are not hex
        // digits.
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), std::string::npos) << token;
        EXPECT_TRUE(valid_token_text(token)) << "a drawn token must also be accepted when given back";
        seen.insert(token);
    }
    // The set merges equal tokens, so a single repeat among the eight draws would leave fewer than
    // eight.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(TokenHash, IsSha256InLowercaseHex)
{
    // This is the well-known SHA-256 test value for "abc". It pins the format too: stored hashes
    // would stop matching if the algorithm or the letter case changed.
    EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The stored hash of `token` with one hex digit at `at` changed.
std::string hash_but_one_digit(const std::string& token, std::size_t at)
{
    std::string hash = token_hash(token);
    // A '0' becomes '1' and anything else becomes '0', so the digit always changes and the result
    // is still valid lowercase hex.
    hash[at] = hash[at] == '0' ? '1' : '0';
    return hash;
}

TEST(CheckToken, FindsTheOwnerAndLabelAndHonoursExpiry)
{
    // A fixed time, passed to check_token, keeps the expiry cases independent of the real clock.
    const long long now = 1'800'000'000;
    // The numbers are the creation and expiry times, where an expiry of 0 means never. The entries
    // at now and now + 1 sit on either side of the limit: a token is valid only while now is below
    // its expiry.
    const std::vector<Token> tokens = {
        {"alice", "ci", 1, 0, token_hash("alice-ci-token")},
        {"alice", "old", 1, now, token_hash("alice-old-token")},
        {"bob", "soon", 1, now + 1, token_hash("bob-soon-token")},
        {"bob", "scrape", 1, 0, token_hash("bob-scrape-token"), true},
        // Hashes that match the presented token's in every digit but one:
        // the whole hash must be compared, not a part of it.
        {"carol", "last", 1, 0, hash_but_one_digit("carol-token", 63)},
        {"carol", "first", 1, 0, hash_but_one_digit("dave-token", 0)},
    };
    struct Case {
        const char* presented;
        TokenState state;
        const char* account;
        const char* label;
        bool read_only;
    };
    // An expired token still names its account and label, while an unknown one must leave both
    // empty and read_only false.
    const Case cases[] = {
        {"alice-ci-token", TokenState::valid, "alice", "ci", false},
        {"alice-old-token", TokenState::expired, "alice", "old", false},  // expires at `now`: already gone
        {"bob-soon-token", TokenState::valid, "bob", "soon", false},
        {"bob-scrape-token", TokenState::valid, "bob", "scrape", true},
        {"alice-ci-toke", TokenState::unknown, "", "", false},
        {"", TokenState::unknown, "", "", false},
        {"carol-token", TokenState::unknown, "", "", false},
        {"dave-token", TokenState::unknown, "", "", false},
        // The stored hash itself is not a token.
        {tokens[0].hash.c_str(), TokenState::unknown, "", "", false},
    };
    for (const Case& c : cases) {
        const TokenCheck check = check_token(tokens, c.presented, now);
        EXPECT_EQ(check.state, c.state) << c.presented;
        EXPECT_EQ(check.account, c.account) << c.presented;
        EXPECT_EQ(check.label, c.label) << c.presented;
        EXPECT_EQ(check.read_only, c.read_only) << c.presented;
    }
    EXPECT_EQ(check_token({}, "alice-ci-token", now).state, TokenState::unknown);
}

TEST(TokensFile, WrittenListReadsBackInOrder)
{
    TempDir dir;
    const std::string path = dir.file("tokens");
    // The accounts are out of alphabetical order on purpose, so a writer or reader that sorted
    // them would fail. The second entry sets the optional fields that the first leaves at their
    // defaults.
    const std::vector<Token> written = {{"zed", "ci", 1700000000, 0, hash_a},
                                        {"amy", "fleet.1", 1700000001, 1800000000, hash_b, true}};
    ASSERT_EQ(write_tokens(path, written, 4321), std::nullopt);
    // A full token's line is the one a file from before scopes holds.
    EXPECT_EQ(read_file(path), "zed:ci:1700000000:0:" + hash_a +
                                   "\namy:fleet.1:1700000001:1800000000:" + hash_b + ":read-only\n");

    std::vector<Token> read;
    ASSERT_EQ(read_tokens(path, read), std::nullopt);
    // This must stop the test on a mismatch, because the lines below index both entries.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].account, "amy");
    EXPECT_EQ(read[1].label, "fleet.1");
    EXPECT_EQ(read[1].created, 1700000001);
    EXPECT_EQ(read[1].expires, 1800000000);
    EXPECT_EQ(read[1].hash, hash_b);
    EXPECT_TRUE(read[1].read_only);
    EXPECT_EQ(read[0].expires, 0);
    EXPECT_FALSE(read[0].read_only) << "a line without a scope is a full token";

    // The list is filled first to show that a missing file counts as success with no tokens and
    // clears what the caller's list held before.
    read = {written[0]};
    EXPECT_EQ(read_tokens(dir.file("missing"), read), std::nullopt);
    EXPECT_TRUE(read.empty());
}

TEST(TokensFile, MalformedLineIsRefusedByNumberAndNothingIsTaken)
{
    struct Case {
        std::string text;
        const char* says;
    };
    const std::string good = "amy:ci:1:0:" + hash_a + "\n";
    // Lines are counted from 1, and a blank line is malformed as well. The 20-digit expiry does
    // not fit in 64 bits, so it must be refused rather than wrapped or clamped. In the cases that
    // start with a good line, that line must not be handed over either.
    const Case cases[] = {
        {good + "\n", "line 2"},
        {good + "bob:ci:1:0\n", "line 2"},
        {"amy:ci:1:0:" + hash_a + ":x\n", "line 1"},
        {"amy:ci:1:0:" + hash_a + ":\n", "line 1"},
        {"amy:ci:1:0:" + hash_a + ":Read-Only\n", "line 1"},
        {"amy:ci:1:0:" + hash_a + ":read-only:read-only\n", "line 1"},
        {"Amy:ci:1:0:" + hash_a + "\n", "line 1"},
        {"amy:c i:1:0:" + hash_a + "\n", "line 1"},
        {"amy::1:0:" + hash_a + "\n", "line 1"},
        {"amy:ci:-1:0:" + hash_a + "\n", "line 1"},
        {"amy:ci:1: 5:" + hash_a + "\n", "line 1"},
        {"amy:ci:1:99999999999999999999:" + hash_a + "\n", "line 1"},
        {"amy:ci:1:0:" + std::string(63, 'a') + "\n", "line 1"},
        {"amy:ci:1:0:" + std::string(64, 'A') + "\n", "line 1"},  // upper case is not what is written
        {"amy:ci:1:0:" + hash_a + "\r\n", "line 1"},
        {good + "amy:ci:2:0:" + hash_b + "\n", "repeats the label ci of amy"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.file("tokens"), c.text);
        std::vector<Token> read;
        const Failure f = read_tokens(dir.file("tokens"), read);
        ASSERT_TRUE(f.has_value()) << c.text;
        // The message has to contain the expected text, so a refusal that blames the wrong line
        // fails here.
        EXPECT_NE(f->find(c.says), std::string::npos) << *f;
        EXPECT_TRUE(read.empty()) << c.text;
    }
    // The same label under two accounts is two tokens.
    write_file(dir.file("tokens"), good + "bob:ci:1:0:" + hash_b + "\n");
    std::vector<Token> read;
    EXPECT_EQ(read_tokens(dir.file("tokens"), read), std::nullopt);
    EXPECT_EQ(read.size(), 2u);
}

TEST(TokensFile, OversizedFileAndSymlinkAreRefused)
{
    TempDir dir;
    std::string big;
    // The loop ends with the first line that takes the text past the limit. Each line is well
    // formed and each label distinct, which leaves the size as the only ground for refusal.
    for (int i = 0; big.size() <= tokens_file_limit; ++i)
        big += "amy:t" + std::to_string(i) + ":1:0:" + hash_a + "\n";
    write_file(dir.file("big"), big);
    std::vector<Token> read;
    EXPECT_TRUE(read_tokens(dir.file("big"), read).has_value());
    // The link's target is a valid tokens file, so the refusal can only come from the link itself.
    write_file(dir.file("real"), "amy:ci:1:0:" + hash_a + "\n");
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(read_tokens(dir.file("link"), read).has_value());
    EXPECT_TRUE(read.empty());
}

TEST(TokensFile, WriterRefusesLinesThatWouldNotReadBack)
{
    TempDir dir;
    const std::string path = dir.file("tokens");
    write_file(path, "old\n");
    // Each entry breaks a single field. The colon would add a field to the line, and the newlines
    // would split it in two, so that a label could smuggle in an entry of its own.
    const std::vector<Token> bad = {
        {"Amy", "ci", 1, 0, hash_a}, {"amy", "c:i", 1, 0, hash_a},       {"amy", "ci", -1, 0, hash_a},
        {"amy", "ci", 1, 0, "abc"},  {"amy", "ci", 1, 0, hash_a + "\n"}, {"amy", "ci\nbob", 1, 0, hash_a},
    };
    for (const Token& token : bad)
        EXPECT_TRUE(write_tokens(path, {token}, 0).has_value()) << token.account << ":" << token.label;
    // Checked after all the refusals: a refused write must leave the existing file's content
    // untouched, not truncated or half replaced.
    EXPECT_EQ(read_file(path), "old\n");
}

}  // namespace
}  // namespace fenceloom
