// SPDX-License-Identifier: GPL-3.0-or-later
// Clock and memory readings shared by the benchmark programs.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Nanoseconds since fenceloom_exec_stamp exec'd the process tree this one
// belongs to; -1 when it was not started that way. The monotonic clock is
// one clock for every process on the machine, so the difference is exact.
inline long long ns_since_exec()
{
    const char* stamp = std::getenv("FENCELOOM_BENCH_EXEC_NS");
    if (stamp == nullptr)
        return -1;
    return monotonic_ns() - std::strtoll(stamp, nullptr, 10);
}

// One number from /proc/PID/status, read with a scanf pattern such as
// "VmHWM: %ld kB", or -1 when it cannot be read.
inline long status_field(pid_t pid, const char* pattern)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* status = std::fopen(path.c_str(), "r");
    if (status == nullptr)
        return -1;
    long value = -1;
    char row[256];
    while (std::fgets(row, sizeof row, status) != nullptr)
        if (std::sscanf(row, pattern, &value) == 1)
            break;
    std::fclose(status);
    return value;
}

// The peak resident set (VmHWM) of a process in KiB.
inline long peak_rss_kib(pid_t pid)
{
    return status_field(pid, "VmHWM: %ld kB");
}

// How often a process has blocked (voluntary context switches). Each is a
// wake-up that a busy machine can delay.
inline long blocked_count(pid_t pid)
{
    return status_field(pid, "voluntary_ctxt_switches: %ld");
}

// Nanoseconds a process has spent on a CPU so far (the scheduler's own
// account, exact where the tick-based times in /proc/PID/stat are not), or
// -1 when it cannot be read.
inline long long cpu_ns(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    std::FILE* stats = std::fopen(path.c_str(), "r");
    if (stats == nullptr)
        return -1;
    long long ns = -1;
    if (std::fscanf(stats, "%lld", &ns) != 1)
        ns = -1;
    std::fclose(stats);
    return ns;
}
