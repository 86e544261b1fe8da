// SPDX-License-Identifier: GPL-3.0-or-later
// What the web server does as root before the handshake, and the drop of
// root after it. Each step fails with one sentence for the operator.
#pragma once

#include "failure.h"
#include "fd.h"
#include "landlock.h"
#include "settings.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace fenceloom {

struct WebUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user the web server drops to; root itself is refused.
Failure find_web_user(const std::string& name, WebUser& user);

// savepath (made 0755 root when missing) and savepath/state, 0700 and
// owned by the web user, who keeps the history there.
Failure prepare_savepath(const std::string& savepath, const WebUser& user);

// Removes whatever is at `path` and creates the candidate file afresh,
// 0600 and owned by root, in a directory the web user cannot write; the
// descriptor is the only way the dropped process can change the file, and
// no local user can read a draft.
Failure create_candidate(const std::string& path, const WebUser& user, Fd& candidate);

// Leaves the terminal's session, then gives up root for good: no
// supplementary groups, and real, effective and saved group and user ids
// all the web user's. Then checks that this is exactly what holds and that
// neither root nor the ids before the drop can be taken back; anything else
// is a failure, and the start must not go on.
Failure drop_root(const WebUser& user);

// After the drop, before any other thread starts: from here on the web
// server can open only its page (paths.htmlpath, read), savepath (read: the
// accounts and tokens files), the directory of the live ruleset (read: a
// rule on the file alone would not survive an editor's rename over it) and
// savepath/state (read and write), and `include_dirs` (read: a wildcard
// include is checked against what those directories list), and can open no
// outgoing TCP connection. `enforced` says which parts this kernel holds.
Failure confine_web_server(const Settings& settings, Enforced& enforced,
                           const std::vector<std::string>& include_dirs = {});

}  // namespace fenceloom
