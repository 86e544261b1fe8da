// SPDX-License-Identifier: GPL-3.0-or-later
// A step program for tests: writes the numbers of its open descriptors to
// standard error, which the supervisor turns into the response text. Proves
// that nothing of the supervisor's reaches the programs it starts.

#include "open_fds.h"

#include <cstdio>

int main()
{
    const auto fds = fenceloom::open_descriptors();
    if (!fds)
        return 1;
    for (int fd : *fds)
        std::fprintf(stderr, "%d ", fd);
    std::fprintf(stderr, "\n");
    return 0;
}
