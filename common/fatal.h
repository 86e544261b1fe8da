// The fatal stop: one diagnostic on standard error, then exit status 101.
// Every failure that is not a handled outcome ends here.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

// The outcome of a step that can fail: nothing on success, otherwise the
// description of what went wrong, ready for the fatal stop.
using Failure = std::optional<std::string>;

// "errno 32 (EPIPE): Broken pipe"
std::string describe_errno(int err);

// The entries of OpenSSL's error queue, oldest first; the queue is emptied.
std::string describe_openssl_errors();

// Generic message for the failing steps that have no message of their own.
inline constexpr std::string_view step_failed = "operation failed";

// Writes "\nfenceloom: thread 'main' stopped at FILE:LINE: MESSAGE: DESCRIPTION\n"
// to standard error and ends the process with status 101. The web server is
// neither told nor waited for.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view description,
                             std::source_location where = std::source_location::current());
