// What the web server does as root before the handshake, and the drop of
// root after it. Each step fails with one sentence for the operator.
#pragma once

#include "fatal.h"
#include "fd.h"

#include <string>
#include <sys/types.h>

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
// descriptor is the only way the dropped process can change the file.
Failure create_candidate(const std::string& path, const WebUser& user, Fd& candidate);

// Leaves the terminal's session, then gives up root for good.
Failure drop_root(const WebUser& user);
