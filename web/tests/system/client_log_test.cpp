// SPDX-License-Identifier: GPL-3.0-or-later
// The log lines a client can cause: a few a minute for each, a bound for all.

#include "client_log.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace fenceloom {
namespace {

// Runs `body` with standard error going to a file, and returns what it wrote.
template <typename Body> std::string captured_stderr(const TempDir& dir, Body body)
{
    const std::string path = dir.file("stderr");
    const int saved = dup(STDERR_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    return read_file(path);
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ClientLog, EachClientGetsAFewLinesAMinute)
{
    TempDir dir;
    ClientLog log;
    const std::string written = captured_stderr(dir, [&] {
        for (int i = 0; i < 50; ++i)
            journal_client(log, "10.0.0.1", "refused 10.0.0.1");
        journal_client(log, "10.0.0.2", "refused 10.0.0.2");
    });
    EXPECT_EQ(count_of(written, "refused 10.0.0.1"), static_cast<std::size_t>(log.lines_per_minute));
    EXPECT_EQ(count_of(written, "refused 10.0.0.2"), 1u) << "one noisy client silenced another";
    EXPECT_EQ(log.by_client["10.0.0.1"].left_out, 50 - log.lines_per_minute);
}

TEST(ClientLog, RotatingAddressesDoesNotLiftTheLimit)
{
    TempDir dir;
    ClientLog log;
    const std::string written = captured_stderr(dir, [&] {
        // Every address of loopback is one client; other addresses are
        // clients of their own, held by the limit over all clients.
        for (int i = 1; i <= 50; ++i)
            journal_client(log, "127.0." + std::to_string(i) + ".9", "loopback line");
        for (int i = 1; i <= 50; ++i)
            journal_client(log, "2001:db8:0:1::" + std::to_string(i), "prefix line");
        for (int i = 1; i <= 200; ++i)
            journal_client(log, "10.0." + std::to_string(i) + ".1", "spread line");
    });
    EXPECT_EQ(count_of(written, "loopback line"), static_cast<std::size_t>(log.lines_per_minute));
    EXPECT_EQ(count_of(written, "prefix line"), static_cast<std::size_t>(log.lines_per_minute));
    EXPECT_EQ(count_of(written, "spread line"),
              static_cast<std::size_t>(log.all_lines_per_minute - 2 * log.lines_per_minute));
    EXPECT_EQ(log.by_client["127.0.0.0/8"].left_out, 50 - log.lines_per_minute);
}

}  // namespace
}  // namespace fenceloom
