// SPDX-License-Identifier: GPL-3.0-or-later
// What every command of fenceloom-user is given and how it ends: the
// command line as parsed, the exit statuses, and the one line that says
// why a command was not done.
#pragma once

#include "journal.h"
#include "settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

struct CommandLine {
    std::vector<std::string> operands;  // the words after the command's own
    long long days = 0;                 // --expires; 0 for never
    bool expires_given = false;
    bool read_only = false;
};

// Runs one form of the command; its exit status.
using CommandHandler = int (*)(const CommandLine& line, const Settings& settings);

inline int say(int status, std::string_view text)
{
    log_error(text);
    return status;
}

}  // namespace fenceloom
