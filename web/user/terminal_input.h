// SPDX-License-Identifier: GPL-3.0-or-later
// Secrets read from standard input: a password typed twice at the terminal
// without echo, or one line of a pipe, and any bounded line. What was read
// is wiped when it is no longer needed.
#pragma once

#include "failure.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace fenceloom {

// Text held only as long as needed and wiped after.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();
};

// One line of standard input, read a byte at a time so that nothing past
// the line is consumed, and refused beyond `limit` so that a runaway pipe
// ends in a refusal rather than in memory; "the WHAT is longer than LIMIT
// UNIT".
Failure read_bounded_line(Secret& secret, std::size_t limit, std::string_view what, std::string_view unit);

// A new password: asked twice at a terminal, otherwise one line of standard
// input, one carriage return before its line feed dropped; then held to the
// rules for new passwords.
Failure ask_password(Secret& password);

}  // namespace fenceloom
