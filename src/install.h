// SPDX-License-Identifier: GPL-3.0-or-later
// Ruleset installation: check the candidate with nft, copy it over the live
// file, reload. A step passes exactly when it writes nothing to its standard
// error and is not ended by a signal; the first one that fails ends the
// installation, and its text is the answer.
#pragma once

#include "settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

// The reload command line split at every single space. Empty words are
// kept, so n spaces always give n + 1 words.
std::vector<std::string> split_reload_command(std::string_view line);

// "OK", or the standard error of the first step that wrote to it, byte for
// byte, or for a step that a signal ended with nothing on its standard error
// "nft was ended by signal 9 (Killed)\n" (the program's base name). Ends the
// process with a fatal stop when a program cannot be run or
// its output is not UTF-8 where it must be.
std::string run_install(const Settings& settings);

}  // namespace fenceloom
