// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-user add, passwd, remove and list: the accounts file under
// savepath, changed under savepath's lock. The operand is the account name.
#pragma once

#include "command.h"

namespace fenceloom {

int add_account(const CommandLine& line, const Settings& settings);
int change_password(const CommandLine& line, const Settings& settings);
// The account's tokens go with it, so that an account added later under
// the same name does not inherit them.
int remove_account(const CommandLine& line, const Settings& settings);
int list_accounts(const CommandLine& line, const Settings& settings);

}  // namespace fenceloom
