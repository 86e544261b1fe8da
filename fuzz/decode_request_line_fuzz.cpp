// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as a request line. The decoder must succeed exactly on an even
// run of hex digits between white space, give back the bytes those digits
// spell, and otherwise name the right failure; the trimming it relies on must
// remove exactly the White_Space characters at both ends.

#include "fuzz_check.h"
#include "hex.h"
#include "protocol.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace fenceloom;

namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// On valid UTF-8 the trimmed text is known character by character: from the
// first character that is not white space to the end of the last one.
void check_trim(std::string_view input, std::string_view trimmed)
{
    check(trimmed.data() >= input.data() && trimmed.data() + trimmed.size() <= input.data() + input.size(),
          "the trimmed text lies inside the input");
    if (!valid_utf8(input))
        return;
    std::size_t first = input.size();
    std::size_t last_end = 0;
    for (std::size_t at = 0; at < input.size();) {
        const CodePoint c = *decode_code_point(input.substr(at));
        if (!is_white_space(c.value)) {
            first = std::min(first, at);
            last_end = at + c.length;
        }
        at += c.length;
    }
    const std::size_t expected_begin = first < input.size() ? first : 0;
    const std::size_t expected_size = first < input.size() ? last_end - first : 0;
    check(trimmed.size() == expected_size &&
              (expected_size == 0 || trimmed.data() == input.data() + expected_begin),
          "trim_white_space removes exactly the White_Space characters at both ends");
}

bool is_hex_digit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string lowercase(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view trimmed = trim_white_space(input);
    check_trim(input, trimmed);

    const std::size_t first_bad = static_cast<std::size_t>(
        std::find_if_not(trimmed.begin(), trimmed.end(), is_hex_digit) - trimmed.begin());
    const bool even = trimmed.size() % 2 == 0;
    const bool all_hex = first_bad == trimmed.size();

    std::string ciphertext = "left over from an earlier request";
    const std::optional<HexError> error = decode_request_line(input, ciphertext);

    if (!error) {
        check(even && all_hex, "success only for an even run of hex digits");
        check(ciphertext.size() == trimmed.size() / 2, "one byte per pair of digits");
        const std::string again = to_hex(ciphertext);
        check(again == lowercase(trimmed), "the bytes are the ones the digits spell");
        std::string round_trip;
        check(!decode_request_line(again, round_trip) && round_trip == ciphertext,
              "decoding the re-encoded bytes gives them back");
        return 0;
    }
    if (error->kind == HexError::odd_length) {
        check(!even, "odd_length only for an odd trimmed length");
        return 0;
    }
    check(error->kind == HexError::invalid_character, "a failure is one of the two kinds");
    check(even, "an odd trimmed length fails as odd_length before any digit is judged");
    check(!all_hex, "invalid_character only when a byte is not a hex digit");
    check(error->position == first_bad, "the position is that of the first byte that is not a digit");
    check(error->byte == trimmed[first_bad], "the byte is the one at that position");
    return 0;
}
