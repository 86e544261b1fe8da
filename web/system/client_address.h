// SPDX-License-Identifier: GPL-3.0-or-later
// Which client an address counts as, wherever clients are counted apart
// (connections, sign-in failures, log lines): any local user can send from
// every address of 127.0.0.0/8, and a remote one from a whole IPv6 /64, so
// counting single addresses would let one sender pass for many.
#pragma once

#include <string>
#include <string_view>

namespace fenceloom {

// All of IPv4 loopback as one, other IPv4 addresses each on its own, IPv6
// by its /64; text that is no address stands for itself.
std::string client_of(std::string_view address);

}  // namespace fenceloom
