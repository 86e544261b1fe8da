// SPDX-License-Identifier: GPL-3.0-or-later
// The real binary under faults: a web server that dies at any stage, signal
// storms during an installation, long runs, and memcheck. Each run must end
// in its one documented outcome.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fenceloom {

namespace {

#ifdef FENCELOOM_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The peer program exits once the test lets go of all its ends.
void kill_web_server(Peer& peer)
{
    peer.to_supervisor.reset();
    peer.from_supervisor.reset();
    peer.control.reset();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(Fault, WebServerGoneBeforeReadingTheKeysEndsInOneOfItsTwoOutcomes)
{
    // Whether the web server is gone before or after the supervisor wrote
    // the key lines is a race; each side of it has one documented outcome.
    for (int i = 0; i < 5; ++i) {
        TempDir dir;
        Settings s;
        s.files.webserver = write_script(dir, "webserver", "exit 0");
        Supervisor sup = start_supervisor(dir, with_settings(settings_toml(s)));
        int status = wait_exit(sup);
        std::string err = supervisor_stderr(sup);
        if (status == 0)
            EXPECT_EQ(err, "Webserver failed to initialize: \n");
        else
            EXPECT_TRUE(status == 101 && contains(err, "EPIPE")) << status << ": " << err;
    }
}

TEST(Fault, WebServerGoneAfterTheHandshakeIsAFatalStopAtDecryption)
{
    Served s;
    serve(s);
    kill_web_server(s.peer);
    EXPECT_EQ(wait_exit(s.sup), 101);
    EXPECT_TRUE(contains(supervisor_stderr(s.sup), "wrong final block length")) << supervisor_stderr(s.sup);
}

TEST(Fault, WebServerGoneDuringAnInstallLetsTheInstallFinishThenStops)
{
    Served s;
    serve(s, [&](Settings& settings) { settings.files.nft = write_script(s.dir, "check", "sleep 0.5"); });
    peer_write(s.peer, request_line(s.keys, "install"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill_web_server(s.peer);
    EXPECT_EQ(wait_exit(s.sup), 101);
    EXPECT_TRUE(contains(supervisor_stderr(s.sup), "EPIPE")) << supervisor_stderr(s.sup);
    EXPECT_EQ(read_file(s.dir.file("live")), "candidate\n") << "the copy is not undone or cut short";
}

TEST(Fault, WebServerGoneWhileTheAnswerIsWrittenIsAFatalStop)
{
    Served s;
    // A 2 MiB complaint makes a 4 MiB response line, far more than the pipe
    // holds, so the supervisor is still writing when the reader goes.
    serve(s, [&](Settings& settings) {
        settings.files.nft = write_script(s.dir, "check", "head -c 2097152 /dev/zero | tr '\\0' e >&2");
    });
    peer_write(s.peer, request_line(s.keys, "install"));
    std::string start;
    for (int i = 0; i < 500; ++i)
        start += "65";
    EXPECT_EQ(peer_read_exact(s.peer, 1000), start);
    kill_web_server(s.peer);
    EXPECT_EQ(wait_exit(s.sup), 101);
    EXPECT_TRUE(contains(supervisor_stderr(s.sup), "EPIPE")) << supervisor_stderr(s.sup);
}

TEST(Fault, SigtermStormDuringAnInstallNeitherCutsItShortNorLosesTheAnswer)
{
    Served s;
    // Output on both streams in bursts keeps the supervisor in poll, read
    // and finally waitpid while the signals land.
    serve(s, [&](Settings& settings) {
        settings.files.nft = write_script(
            s.dir, "check", "i=0; while [ $i -lt 20 ]; do echo out; sleep 0.05; i=$((i+1)); done");
        settings.commands.reload = write_script(s.dir, "reload", "sleep 0.3; printf 'reloaded' >&2");
    });
    // A first answer proves the loop is running: a SIGTERM before that would
    // rightly end the run without reading a request.
    peer_write(s.peer, request_line(s.keys, "install"));
    ASSERT_FALSE(peer_read_line(s.peer).empty());
    write_file(s.dir.file("live"), "");
    wait_until_reading(s.sup.pid);
    peer_write(s.peer, request_line(s.keys, "install"));
    for (int i = 0; i < 300; ++i) {
        kill(s.sup.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string line = peer_read_line(s.peer);
    EXPECT_EQ(decode_hex(line.substr(0, line.size() - 1)), "reloaded");
    EXPECT_EQ(wait_exit(s.sup), 0);
    EXPECT_EQ(supervisor_stderr(s.sup), "");
    EXPECT_EQ(read_file(s.dir.file("live")), "candidate\n");
}

std::size_t open_descriptors(pid_t pid)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

TEST(Fault, ThousandInstallsKeepDescriptorsAndMemoryFlat)
{
    Served s;
    serve(s, [](Settings& settings) {
        settings.files.nft = "true";
        settings.commands.reload = "true";
    });
    auto installs = [&](int count) {
        for (int i = 0; i < count; ++i) {
            peer_write(s.peer, request_line(s.keys, "install"));
            ASSERT_EQ(peer_read_line(s.peer), "4f4b\n") << "install " << i;
        }
    };
    installs(100);
    const std::size_t fds_before = open_descriptors(s.sup.pid);
    const long rss_before = resident_kib(s.sup.pid);
    installs(900);
    EXPECT_EQ(open_descriptors(s.sup.pid), fds_before);
    // AddressSanitizer holds freed blocks back on purpose.
    if (!sanitized) {
        EXPECT_LE(resident_kib(s.sup.pid), rss_before + 256)
            << "resident memory grew from " << rss_before << " KiB";
    }
    stop_serving(s);
}

TEST(Fault, MemcheckFindsNothingInAWholeRun)
{
    if (sanitized)
        GTEST_SKIP() << "valgrind cannot run a binary built with AddressSanitizer";
    if (system("command -v valgrind > /dev/null") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    Served s;
    RunOptions options;
    options.exec_prefix =
        "valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "
        "--log-file=" +
        s.dir.file("memcheck.log");
    serve(
        s,
        [&](Settings& settings) {
            settings.files.nft = write_script(s.dir, "check", "printf 'first: complaint\\n' >&2");
        },
        options);
    peer_write(s.peer, request_line(s.keys, "install"));
    std::string line = peer_read_line(s.peer);
    EXPECT_EQ(decode_hex(line.substr(0, line.size() - 1)), "first: complaint\n");
    write_script(s.dir, "check", "");
    peer_write(s.peer, request_line(s.keys, "ignored"));
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    // The answers prove the handler is in place: valgrind's own handlers
    // hide that from /proc here.
    wait_until_reading(s.sup.pid);
    ASSERT_EQ(kill(s.sup.pid, SIGTERM), 0);
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    EXPECT_EQ(wait_exit(s.sup, 120), 0) << read_file(s.dir.file("memcheck.log"));
    EXPECT_EQ(read_file(s.dir.file("memcheck.log")), "");
}

}  // namespace

}  // namespace fenceloom
