// SPDX-License-Identifier: GPL-3.0-or-later
// The web programs' log: one line per event on standard error,
// "PROGRAM: text", which the service manager keeps in the journal. While
// standard error is the journal's stream each line is led by its syslog
// priority (<3>, <4>, <6>), which the journal reads and strips; a terminal,
// a pipe or a file (an Ansible task's output) gets the sentence alone.
// Never passwords, tokens or keys.
#pragma once

#include <string_view>

namespace fenceloom {

enum class Priority { error = 3, warning = 4, info = 6 };

// True when JOURNAL_STREAM, which the service manager sets to the device
// and inode ("DEV:INO") of the stream it connected, names standard error:
// a child whose standard error was redirected inherits the variable but not
// the stream.
bool stderr_is_journal();

void log_line(Priority priority, std::string_view text);

inline void log_error(std::string_view text)
{
    log_line(Priority::error, text);
}

inline void log_warning(std::string_view text)
{
    log_line(Priority::warning, text);
}

inline void log_info(std::string_view text)
{
    log_line(Priority::info, text);
}

// How fenceloom-web and fenceloom-user give up: the reason as an error line,
// then exit status `status` at once, without running destructors that
// other threads may still depend on.
[[noreturn]] void give_up(std::string_view why, int status = 1);

}  // namespace fenceloom
