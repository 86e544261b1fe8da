// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom_exec_stamp PROGRAM [ARG]...: runs PROGRAM with the monotonic
// clock of this moment in FENCELOOM_BENCH_EXEC_NS, so that the programs it
// becomes and starts can time their start-up from the exec.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fenceloom_exec_stamp PROGRAM [ARG]...\n");
        return 2;
    }
    if (setenv("FENCELOOM_BENCH_EXEC_NS", std::to_string(monotonic_ns()).c_str(), 1) != 0) {
        std::perror("setenv");
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
