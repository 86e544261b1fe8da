// SPDX-License-Identifier: GPL-3.0-or-later
#include "hex.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace fenceloom {
namespace {

// Checks the hex codec in both directions: to_hex on raw bytes, and from_hex into a string and
// into a fixed array. from_hex returns nothing on success and an error otherwise, so has_value()
// means failure throughout. For a bad digit the error also names the byte and its position,
// counted in digits from 0.
TEST(Hex, EncodesLowercaseHighNibbleFirst)
{
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xab\xff", 5)), "000ff0abff");
    EXPECT_EQ(to_hex(""), "");
}

TEST(Hex, DecodesBothCasesAndNamesTheFirstByteThatIsNotADigit)
{
    struct Case {
        const char* name;
        std::string digits;
        std::string bytes;  // expected on success
        std::optional<HexError::Kind> error;
        char byte = 0;
        std::size_t position = 0;
    };
    // Characters just outside the digit ranges catch a comparison that is off by one: '/' and ':'
    // enclose 0 to 9, '@' precedes A and '`' precedes a. Strings with a NUL inside need an
    // explicit length, or they would end there.
    const Case cases[] = {
        {"empty", "", "", std::nullopt},
        {"every digit, both cases", "0123456789abcdefABCDEF",
         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef", 11), std::nullopt},
        {"zero bytes", "0000", std::string("\0\0", 2), std::nullopt},
        {"odd length", "abc", "", HexError::odd_length},
        {"odd length judged before digits", "zzz", "", HexError::odd_length},
        {"bad high digit", "00g0", "", HexError::invalid_character, 'g', 2},
        {"bad low digit", "000G", "", HexError::invalid_character, 'G', 3},
        {"first bad digit wins", "0x0y", "", HexError::invalid_character, 'x', 1},
        {"digits next to the ranges", "/:", "", HexError::invalid_character, '/', 0},
        {"letters next to the ranges", "0`", "", HexError::invalid_character, '`', 1},
        {"at sign", "@0", "", HexError::invalid_character, '@', 0},
        {"NUL", std::string("0\0", 2), "", HexError::invalid_character, '\0', 1},
        {"high byte", "00\xC3\xA9", "", HexError::invalid_character, '\xC3', 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content shows that success replaces the string instead of appending, and that
        // failure clears it.
        std::string bytes = "left over";
        const auto error = from_hex(c.digits, bytes);
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (!error) {
            EXPECT_EQ(bytes, c.bytes);
            continue;
        }
        EXPECT_EQ(bytes, "") << "no partial result after a failure";
        EXPECT_EQ(error->kind, *c.error);
        // Byte and position mean something only for a bad digit.
        if (*c.error == HexError::invalid_character) {
            EXPECT_EQ(error->byte, c.byte);
            EXPECT_EQ(error->position, c.position);
        }
    }
}

TEST(Hex, DecodesIntoAFixedBufferOnlyTheExactLength)
{
    std::array<unsigned char, 3> buffer{};
    EXPECT_FALSE(from_hex("00ff7A", buffer).has_value());
    EXPECT_EQ(buffer, (std::array<unsigned char, 3>{0x00, 0xff, 0x7a}));
    // Three bytes need exactly six digits. The odd "00ff7" is a wrong length here, while the
    // string version calls it an odd length.
    for (const char* digits : {"", "00ff", "00ff7a00", "00ff7"}) {
        auto error = from_hex(digits, buffer);
        ASSERT_TRUE(error.has_value()) << digits;
        EXPECT_EQ(error->kind, HexError::wrong_length) << digits;
    }
    auto error = from_hex("00fx7a", buffer);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, HexError::invalid_character);
    EXPECT_EQ(error->byte, 'x');
    EXPECT_EQ(error->position, 3u);
}

}  // namespace
}  // namespace fenceloom
