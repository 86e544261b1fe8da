// SPDX-License-Identifier: GPL-3.0-or-later
// The descriptors the calling process holds, for the test programs that
// prove nothing of the supervisor's reaches what it starts.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <optional>
#include <set>

namespace fenceloom {

// The open descriptors, the listing's own left out; nothing when
// /proc/self/fd cannot be read.
inline std::optional<std::set<int>> open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::set<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

}  // namespace fenceloom
