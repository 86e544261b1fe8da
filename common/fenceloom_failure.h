// SPDX-License-Identifier: GPL-3.0-or-later
// How a step that can fail says so. Installed beside the client library's
// header, which returns it, so that the library and the code built with it
// share one type.
#pragma once

#include <optional>
#include <string>

namespace fenceloom {

// Nothing on success, otherwise a sentence that says what went wrong. A
// type of its own rather than a plain optional so that it can be
// [[nodiscard]]: a failure dropped by mistake is a compiler warning, and
// one dropped on purpose says so with a (void) cast and the reason beside.
struct [[nodiscard]] Failure : std::optional<std::string> {
    using std::optional<std::string>::optional;

    // Compared as the optional it is, with each kind of value a caller
    // compares it with. Without these exact matches the standard's
    // comparison of an optional with a plain value is the better match for
    // a derived type: two failures, or a failure and an optional sentence,
    // would compare as if one were the other's value, and the rest would be
    // ambiguous. Friends, so that only a comparison with a failure in it
    // finds them.
    friend bool operator==(const Failure& a, const Failure& b) { return a.sentence() == b.sentence(); }
    friend bool operator==(const Failure& a, const std::optional<std::string>& b)
    {
        return a.sentence() == b;
    }
    friend bool operator==(const Failure& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const Failure& a, const std::string& b) { return a.sentence() == b; }
    friend bool operator==(const Failure& a, const char* b) { return a.has_value() && *a == b; }

private:
    const std::optional<std::string>& sentence() const { return *this; }
};

}  // namespace fenceloom
