// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom_spawn_floor [--sh] INSTALLS STEP...: runs the steps one after
// another, INSTALLS times, and prints per round the time, its own CPU time
// and how often it blocked as "ns_per_install=", "cpu_ns_per_install=" and
// "blocked_per_install=". Each STEP
// is a command line split at spaces and started with posix_spawnp, standard
// input on /dev/null, then waited for: the least any supervisor has to do to
// run them. With --sh each STEP goes to `sh -c` instead, the way a
// shell-based supervisor would run it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"

extern char** environ;

namespace {

std::vector<std::string> split_at_spaces(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        words.push_back(line.substr(start, space - start));
        if (space == std::string::npos)
            return words;
        start = space + 1;
    }
}

[[noreturn]] void fail(const char* what, int err)
{
    std::fprintf(stderr, "fenceloom_spawn_floor: %s: %s\n", what, std::strerror(err));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    bool via_shell = argc > 1 && std::strcmp(argv[1], "--sh") == 0;
    if (via_shell)
        ++first;
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: fenceloom_spawn_floor [--sh] INSTALLS STEP...\n");
        return 2;
    }
    const long installs = std::strtol(argv[first], nullptr, 10);

    // The argument vectors are built once: the floor is the spawning and
    // waiting, not the string handling around it.
    std::vector<std::vector<std::string>> steps;
    for (int i = first + 1; i < argc; ++i)
        steps.push_back(via_shell ? std::vector<std::string>{"sh", "-c", argv[i]} : split_at_spaces(argv[i]));
    std::vector<std::vector<char*>> step_argv;
    for (auto& words : steps) {
        std::vector<char*> args;
        for (auto& word : words)
            args.push_back(word.data());
        args.push_back(nullptr);
        step_argv.push_back(args);
    }

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions))
        fail("posix_spawn_file_actions_init", rc);
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        fail("posix_spawn_file_actions_addopen", rc);

    const long long start = monotonic_ns();
    const long long cpu_start = cpu_ns(getpid());
    const long blocked_start = blocked_count(getpid());
    for (long round = 0; round < installs; ++round) {
        for (auto& args : step_argv) {
            pid_t pid;
            if (int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ))
                fail(args[0], rc);
            int status;
            while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                    fail("waitpid", errno);
        }
    }
    const long long elapsed = monotonic_ns() - start;
    const long long cpu = cpu_ns(getpid()) - cpu_start;
    const long blocked = blocked_count(getpid()) - blocked_start;
    posix_spawn_file_actions_destroy(&actions);
    std::printf("ns_per_install=%lld\ncpu_ns_per_install=%lld\nblocked_per_install=%.2f\n",
                installs > 0 ? elapsed / installs : 0, installs > 0 ? cpu / installs : 0,
                installs > 0 ? static_cast<double>(blocked) / static_cast<double>(installs) : 0.0);
    return 0;
}
