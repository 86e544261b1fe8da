// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-user token add, set, list and remove: the tokens file under
// savepath, changed under savepath's lock. The operands are the account
// name and the token's label (list: an account name, or none for all).
#pragma once

#include "command.h"

namespace fenceloom {

// --expires takes at most this many days.
inline constexpr long long max_token_days = 3650;

// A new token for an existing account, printed once.
int add_token(const CommandLine& line, const Settings& settings);
// The token read from standard input, so that configuration management can
// keep its value; reported as added, replaced or unchanged.
int set_token(const CommandLine& line, const Settings& settings);
int list_tokens(const CommandLine& line, const Settings& settings);
int remove_token(const CommandLine& line, const Settings& settings);

}  // namespace fenceloom
