// SPDX-License-Identifier: GPL-3.0-or-later
// The fatal stop: one diagnostic on standard error, then exit status 101.
// Every failure that is not a handled outcome ends here.
#pragma once

#include <source_location>
#include <string_view>

namespace fenceloom {

// Writes "\nfenceloom: thread 'main' stopped at FILE:LINE: MESSAGE: DESCRIPTION\n"
// to standard error and ends the process with status 101. The web server is
// neither told nor waited for.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view description,
                             std::source_location where = std::source_location::current());

}  // namespace fenceloom
