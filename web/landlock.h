// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's unprivileged file-system sandbox (Landlock): once applied,
// the process can open nothing but what is named here, whatever the file
// modes say. Descriptors opened before stay as they are.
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

// Confines the calling thread, and every thread and process it starts
// afterwards, to `access`; call it before any other thread exists. Sets
// no_new_privs first, as the kernel requires. `confined` is false, with no
// failure, when the kernel offers no Landlock (too old, disabled at boot or
// refused by a system-call filter): the sandbox is defence in depth, not
// the only wall. A path that does not exist is left out, so nothing can be
// made there later; any other refusal is a failure.
Failure confine_files(const FileAccess& access, bool& confined);

}  // namespace fenceloom
