// SPDX-License-Identifier: GPL-3.0-or-later
#include "text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace fenceloom {

bool utf8_feed(Utf8Stream& s, std::string_view piece)
{
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p != end) {
        if (s.bad)
            return false;
        // Outside a sequence, plain ASCII is skipped a word at a time: it is
        // almost all of what a check step prints.
        if (s.need == 0) {
            std::uint64_t word;
            while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0))
                p += 8;
            if (p == end)
                break;
        }
        const auto c = static_cast<unsigned char>(*p++);
        if (s.need > 0) {
            if (c < s.lo || c > s.hi) {
                s.bad = true;
                return false;
            }
            --s.need;
            s.lo = 0x80;
            s.hi = 0xBF;
            continue;
        }
        if (c < 0x80)
            continue;
        // The lead byte fixes how many continuation bytes follow and, for a
        // few leads, a narrower range for the first of them: that is what
        // rules out overlong forms, surrogates and values above U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            s.need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            s.need = 2;
            if (c == 0xE0)
                s.lo = 0xA0;
            if (c == 0xED)
                s.hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            s.need = 3;
            if (c == 0xF0)
                s.lo = 0x90;
            if (c == 0xF4)
                s.hi = 0x8F;
        } else {
            s.bad = true;
            return false;
        }
    }
    return !s.bad;
}

bool utf8_finish(const Utf8Stream& s)
{
    return !s.bad && s.need == 0;
}

bool is_utf8(std::string_view bytes)
{
    Utf8Stream s;
    return utf8_feed(s, bytes) && utf8_finish(s);
}

std::string repair_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // One character at a time through the same rules as utf8_feed: a
        // fault ends the character there, and the byte that did not fit
        // starts the next one.
        Utf8Stream s;
        std::size_t end = i;
        do {
            utf8_feed(s, bytes.substr(end, 1));
        } while (!s.bad && ++end < bytes.size() && s.need > 0);
        if (!s.bad && s.need == 0) {
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i = end == i ? i + 1 : end;
    }
    return out;
}

namespace {

// The White_Space characters above U+007F, as their UTF-8 bytes.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the White_Space character that `text` starts with (at_end
// false) or ends with (at_end true); 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end)
{
    if (text.empty())
        return 0;
    if (is_ascii_space(at_end ? text.back() : text.front()))
        return 1;
    auto matches = [&](std::string_view sp) { return at_end ? text.ends_with(sp) : text.starts_with(sp); };
    for (std::string_view sp : wide_spaces)
        if (matches(sp))
            return sp.size();
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text)
{
    while (std::size_t n = space_length(text, false))
        text.remove_prefix(n);
    while (std::size_t n = space_length(text, true))
        text.remove_suffix(n);
    return text;
}

}  // namespace fenceloom
