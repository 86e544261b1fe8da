// SPDX-License-Identifier: GPL-3.0-or-later
// How a step that can fail says so (fenceloom_failure.h), and the
// descriptions of the system's and OpenSSL's errors that such a failure
// carries.
#pragma once

#include "fenceloom_failure.h"

#include <string>

namespace fenceloom {

// "errno 32 (EPIPE): Broken pipe"
std::string describe_errno(int err);

// The entries of OpenSSL's error queue, oldest first; the queue is emptied.
std::string describe_openssl_errors();

}  // namespace fenceloom
