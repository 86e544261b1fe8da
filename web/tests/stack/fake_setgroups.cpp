// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded with LD_PRELOAD in place of the C library's setgroups:
// FENCELOOM_FAKE_SETGROUPS=fail makes every call fail with EPERM, =ignore
// makes every call report success without changing anything. Either must
// stop the web server's start.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>

extern "C" int setgroups(size_t, const gid_t*)
{
    const char* mode = std::getenv("FENCELOOM_FAKE_SETGROUPS");
    if (mode != nullptr && std::strcmp(mode, "ignore") == 0)
        return 0;
    errno = EPERM;
    return -1;
}
