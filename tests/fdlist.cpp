// SPDX-License-Identifier: GPL-3.0-or-later
// A step program for tests: writes the numbers of its open descriptors to
// standard error, which the supervisor turns into the response text. Proves
// that nothing of the supervisor's reaches the programs it starts.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>

int main()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 1;
    std::set<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds.insert(fd);
    }
    closedir(dir);
    for (int fd : fds)
        std::fprintf(stderr, "%d ", fd);
    std::fprintf(stderr, "\n");
    return 0;
}
