// SPDX-License-Identifier: GPL-3.0-or-later
#include "hex.h"
#include "text.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace fenceloom {

namespace {

// Table-driven checks of how raw bytes are judged as UTF-8 (whole or fed in pieces), repaired, and
// trimmed of white space. Each table pairs input bytes with the expected result, and a failing row
// is labelled by a name or by its bytes in hex, since the bytes may not print. The tests share no
// state, but within the stream test the order of the feeds matters.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedShape)
{
    // The explicit length 3 keeps the NUL, where a plain literal would end at it. F4 8F BF BF is
    // U+10FFFF and F4 90 80 80 would be the next value, so the two rows pin the limit from both
    // sides. The last literal is split because a hex escape would otherwise swallow the "a" as
    // another digit.
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii with nul", std::string("a\0b", 3), true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x82\xAC", true},
        {"four-byte", "\xF0\x9F\x94\xA5", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"lone 0xFF", "\xFF", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead 0xF5", "\xF5\x80\x80\x80", false},
        {"truncated at end", "ab\xE2\x82", false},
        {"truncated before ascii",
         "\xE2\x82"
         "a",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8, StreamAcceptsSequencesSplitAcrossPiecesAndRemembersFaults)
{
    Utf8Stream split;
    EXPECT_TRUE(utf8_feed(split, "a\xF0\x9F"));
    // Asking for the end does not close the stream: the same object goes on to take 94 and A5,
    // which complete F0 9F.
    EXPECT_FALSE(utf8_finish(split)) << "a sequence still open at the end is invalid";
    EXPECT_TRUE(utf8_feed(split, "\x94"));
    EXPECT_TRUE(utf8_feed(split, "\xA5z"));
    EXPECT_TRUE(utf8_finish(split));

    Utf8Stream bad;
    EXPECT_FALSE(utf8_feed(bad, "\xE2"
                                "a"));
    // A fault is permanent, so even plain ASCII is refused after it.
    EXPECT_FALSE(utf8_feed(bad, "fine"));
    EXPECT_FALSE(utf8_finish(bad));

    Utf8Stream surrogate;
    // ED alone is a good start, but only 80 to 9F may follow it. A0 would pass as an ordinary
    // continuation byte, so the stream has to carry the allowed range and not just a count of
    // bytes still due.
    EXPECT_TRUE(utf8_feed(surrogate, "\xED"));
    EXPECT_FALSE(utf8_feed(surrogate, "\xA0\x80")) << "the narrowed range must survive the split";
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPieceOnceAndKeepsValidText)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut-off but so far possible sequence is one piece: F0 9F 94 gives one mark. In ED A0 80,
    // A0 cannot follow ED, so each byte is a piece of its own and gives three.
    const struct {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xF0\x9F\x94\xA5", "caf\xC3\xA9 \xF0\x9F\x94\xA5"},
        {"a\xF0\x9F\x94", "a" + fffd},                    // cut at the end: one
        {"\xE2\x82z", fffd + "z"},                        // cut before ASCII: one
        {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},  // cut before a whole one
        {"\xC0\xAF", fffd + fffd},                        // overlong: no valid lead
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: the lead ends it
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                        // stray continuations
        {std::string("\xFF\0\xFE", 3), fffd + std::string(1, '\0') + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_utf8(c.bytes), c.repaired) << to_hex(c.bytes);
        EXPECT_TRUE(is_utf8(repair_utf8(c.bytes))) << to_hex(c.bytes);
    }
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly)
{
    // The last byte can decide: E2 80 8A is trimmed, while E2 80 8B in the second table stays.
    const char* spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const char* sp : spaces) {
        // Two spaces in front show that trimming repeats, and the one in the middle must survive.
        std::string padded = std::string(sp) + sp + "ab" + sp + "cd" + sp;
        EXPECT_EQ(trim_white_space(padded), std::string("ab") + sp + "cd") << "space bytes " << to_hex(sp);
    }
    // Look-alikes that are not White_Space stay.
    const char* kept[] = {"\xE2\x80\x8B" /* zero width space */, "\xE2\x81\xA0" /* word joiner */,
                          "\xEF\xBB\xBF" /* BOM */, "\xE2\x80\x8C",
                          "\xE1\xA0\x8E" /* Mongolian vowel separator, White_Space only until Unicode 6.3 */};
    for (const char* k : kept)
        EXPECT_EQ(trim_white_space(std::string(k) + "ab" + k), std::string(k) + "ab" + k) << to_hex(k);
    // With nothing but spaces, of mixed lengths in bytes, the result is empty.
    EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80\r\n"), "");
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace

}  // namespace fenceloom
