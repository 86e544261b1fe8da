// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzz targets share: a check that turns a broken invariant into a
// crash libFuzzer records, and a UTF-8 decoder written apart from the one in
// src/text.cpp so that the targets never judge that code by itself.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

// abort() rather than an exception: libFuzzer saves the input for a deadly
// signal, and the message says which invariant broke.
inline void check(bool holds, const char* invariant)
{
    if (holds)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
}

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

// The code point at the start of `bytes`, or nothing when they do not start
// with a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF included).
inline std::optional<CodePoint> decode_code_point(std::string_view bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        value = value << 6 | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

inline bool valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::optional<CodePoint> next = decode_code_point(bytes);
        if (!next)
            return false;
        bytes.remove_prefix(next->length);
    }
    return true;
}
