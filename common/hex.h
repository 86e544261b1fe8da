// SPDX-License-Identifier: GPL-3.0-or-later
// Hex text: two digits per byte, high four bits first. Written in lowercase,
// read in either case.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenceloom {

// Appends the lowercase digits of `bytes` to `out`.
void append_hex(std::string& out, std::string_view bytes);

// Writes the 2 * bytes.size() lowercase digits of `bytes` at `out`, for
// buffers that must stay where they are.
void write_hex(std::string_view bytes, char* out);

std::string to_hex(std::string_view bytes);

// The value of one hex digit of either case, or -1 for any other byte.
int hex_digit_value(char c);

// Why text could not be read as hex.
struct HexError {
    enum Kind { odd_length, wrong_length, invalid_character } kind;
    char byte = 0;             // the first byte that is not a hex digit
    std::size_t position = 0;  // its index in the text
};

// The bytes that `digits` spell, in place of what `bytes` held; `bytes` is
// empty after a failure. The length is judged before any digit, so odd text
// always fails as odd_length.
std::optional<HexError> from_hex(std::string_view digits, std::string& bytes);

// The same into a buffer that must stay where it is, such as a key: `digits`
// must spell exactly bytes.size() bytes (wrong_length otherwise, judged
// first). After an invalid digit the buffer holds a prefix of the bytes.
std::optional<HexError> from_hex(std::string_view digits, std::span<unsigned char> bytes);

}  // namespace fenceloom
