// SPDX-License-Identifier: GPL-3.0-or-later
// The fatal stop: one diagnostic on standard error, then exit status 101.
// Every failure of the supervisor that is not a handled outcome ends here;
// the libraries it shares with web servers only ever return their failures.
#pragma once

#include <source_location>
#include <string_view>

namespace fenceloom {

// The message of the failing steps that have no message of their own.
inline constexpr std::string_view step_failed = "operation failed";

// Writes "\nfenceloom: thread 'main' stopped at FILE:LINE: MESSAGE: DESCRIPTION\n"
// to standard error and ends the process with status 101. The web server is
// neither told nor waited for.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view description,
                             std::source_location where = std::source_location::current());

}  // namespace fenceloom
