// SPDX-License-Identifier: GPL-3.0-or-later
// What every change fenceloom-user makes under savepath needs first: the
// settings as the web server reads them, the web user's group (the group
// the files are written for) and savepath itself, opened and locked.
#pragma once

#include "failure.h"
#include "fd.h"
#include "web_settings.h"

#include <string>
#include <sys/types.h>

namespace fenceloom {

// /etc/fenceloom, read once on first use for both its four tables and [web].
const AllSettings& settings_file();

// The group of the web server's user, named by [web] user; a [web] table
// the web server would refuse is refused here too, before an account is
// written for it.
Failure web_user_group(gid_t& group);

// Creates savepath (0755) when missing, as the web server does, and holds
// an exclusive lock on it in `dir` until `dir` is closed: two runs at once
// would each write back the list they read, and one change would be lost.
Failure open_savepath(const std::string& savepath, Fd& dir);

}  // namespace fenceloom
