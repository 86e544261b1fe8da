// SPDX-License-Identifier: GPL-3.0-or-later
// How a step that can fail says so, and the descriptions of the system's and
// OpenSSL's errors that such a failure carries.
#pragma once

#include <optional>
#include <string>

namespace fenceloom {

// The outcome of a step that can fail: nothing on success, otherwise the
// description of what went wrong, ready for the fatal stop. The client
// library's header declares the same alias.
using Failure = std::optional<std::string>;

// "errno 32 (EPIPE): Broken pipe"
std::string describe_errno(int err);

// The entries of OpenSSL's error queue, oldest first; the queue is emptied.
std::string describe_openssl_errors();

}  // namespace fenceloom
