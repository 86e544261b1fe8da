// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's unprivileged sandbox (Landlock): once applied, the process
// can open nothing but what is named here, whatever the file modes say, and
// where the kernel can deny it, open no outgoing TCP connection. Descriptors
// opened before stay as they are.
#pragma once

#include "failure.h"

#include <string>
#include <vector>

namespace fenceloom {

struct FileAccess {
    // Files and directory trees that may be read.
    std::vector<std::string> read_only;
    // Directory trees where files and directories may also be created,
    // written, renamed and removed.
    std::vector<std::string> read_write;
};

// What the kernel took on; each part depends on its Landlock version.
struct Enforced {
    int abi = 0;               // the kernel's Landlock version, 0 for none
    bool files = false;        // from version 1 on
    bool tcp_connect = false;  // from version 4 on: outgoing TCP connections are refused
};

// The kernel's Landlock version: 0 when it offers none (too old, disabled
// at boot or refused by a system-call filter), -1 with errno on any other
// refusal.
int landlock_abi();

// Confines the calling thread, and every thread and process it starts
// afterwards, to `access`, and denies it outgoing TCP connections; call it
// before any other thread exists. Sets no_new_privs first, as the kernel
// requires. A kernel without Landlock, or with a version that cannot deny
// connections, is no failure: `enforced` says what holds, since the sandbox
// is defence in depth, not the only wall. Binding is left alone: the
// listener is bound before the confinement. A path that does not exist is left out, so nothing can be
// made there later; any other refusal is a failure.
Failure confine(const FileAccess& access, Enforced& enforced);

}  // namespace fenceloom
