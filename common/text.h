// SPDX-License-Identifier: GPL-3.0-or-later
// Text rules shared by every input the supervisor takes in: UTF-8 validity
// and trimming by the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenceloom {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Validates UTF-8 that arrives in pieces: a sequence may be split between
// two calls of utf8_feed. The text as a whole was valid when every feed and
// the final utf8_finish returned true.
struct Utf8Stream {
    unsigned char need = 0;   // continuation bytes still owed
    unsigned char lo = 0x80;  // bounds for the next continuation byte
    unsigned char hi = 0xBF;
    bool bad = false;
};
bool utf8_feed(Utf8Stream& state, std::string_view piece);
bool utf8_finish(const Utf8Stream& state);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, as
// Unicode recommends: a character cut short counts once, a stray byte once
// each. Valid UTF-8 comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// `text` without the White_Space characters at either end. Works on bytes,
// so it is safe on any input; on valid UTF-8 it removes exactly the
// characters U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_white_space(std::string_view text);

}  // namespace fenceloom
