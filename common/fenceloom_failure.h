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
};

}  // namespace fenceloom
