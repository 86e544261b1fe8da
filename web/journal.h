// The web programs' log: one line per event on standard error,
// "PROGRAM: text", which the service manager keeps in the journal. Each line
// that does not go to a terminal is led by its syslog priority (<3>, <4>,
// <6>), which the journal reads and strips; a person at a terminal gets the
// sentence alone. Never passwords, tokens or keys.
#pragma once

#include <string_view>

namespace fenceloom {

enum class Priority { error = 3, warning = 4, info = 6 };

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
