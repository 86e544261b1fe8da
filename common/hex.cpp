// SPDX-License-Identifier: GPL-3.0-or-later
#include "hex.h"

namespace fenceloom {

// Converts between bytes and hex text. Encoding runs from to_hex through append_hex to write_hex,
// which does the digit work into memory the caller has already sized. Both from_hex forms settle
// the length first and then share decode_pairs, which stops at the first bad digit.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// Decodes an even number of digits into `out`, which has room for half as
// many bytes.
std::optional<HexError> decode_pairs(std::string_view digits, unsigned char* out)
{
    // Needs an even count, which both callers ensure, since digits[i + 1] is read unchecked. "2f"
    // gives 2 and 15, and 2 << 4 | 15 is 47.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit_value(digits[i]);
        if (high < 0)
            return HexError{HexError::invalid_character, digits[i], i};
        const int low = hex_digit_value(digits[i + 1]);
        if (low < 0)
            return HexError{HexError::invalid_character, digits[i + 1], i + 1};
        *out++ = static_cast<unsigned char>(high << 4 | low);
    }
    return std::nullopt;
}

}  // namespace

void append_hex(std::string& out, std::string_view bytes)
{
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    write_hex(bytes, out.data() + at);
}

void write_hex(std::string_view bytes, char* out)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Unsigned, so that a byte above 0x7F cannot shift to a negative index.
    for (unsigned char b : bytes) {
        *out++ = digits[b >> 4];
        *out++ = digits[b & 0x0F];
    }
}

std::string to_hex(std::string_view bytes)
{
    std::string out;
    append_hex(out, bytes);
    return out;
}

std::optional<HexError> from_hex(std::string_view digits, std::string& bytes)
{
    bytes.clear();
    if (digits.size() % 2 != 0)
        return HexError{HexError::odd_length};
    bytes.resize(digits.size() / 2);
    auto error = decode_pairs(digits, reinterpret_cast<unsigned char*>(bytes.data()));
    if (error)
        bytes.clear();
    return error;
}

std::optional<HexError> from_hex(std::string_view digits, std::span<unsigned char> bytes)
{
    // Twice a size is even, so this turns away odd text as well.
    if (digits.size() != 2 * bytes.size())
        return HexError{HexError::wrong_length};
    return decode_pairs(digits, bytes.data());
}

}  // namespace fenceloom
