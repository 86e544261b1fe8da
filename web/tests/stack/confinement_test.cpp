// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's drop of root and its confinement, seen from outside: a
// start whose setgroups fails or does nothing is refused, and after the
// drop the code fenceloom-web runs leaves the process able to open its own
// files and nothing else, and to open no outgoing TCP connection.
#include "harness.h"
#include "landlock.h"
#include "web_stack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

// ---- the drop

struct FakeSetgroups {
    const char* mode;
    const char* expected;
};

// The supervisor, and so the web server, starts with two supplementary
// groups; setgroups is replaced for both. Going on after either fault
// would leave the web server in groups it must not have.
TEST(Drop, StartIsRefusedWhenSetgroupsFailsOrDoesNothing)
{
    const FakeSetgroups cases[] = {
        {"fail", "dropping root: setgroups: errno 1 (EPERM)"},
        {"ignore", "dropping root: 2 supplementary groups remain"},
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized build's runtime would refuse a library loaded ahead of it.
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    for (const FakeSetgroups& c : cases) {
        SCOPED_TRACE(c.mode);
        auto stack = prepare_stack();
        stack->exec_prefix =
            "setpriv --groups=4,27 -- env LD_PRELOAD=" + shell_quote(FENCELOOM_FAKE_SETGROUPS) +
            " FENCELOOM_FAKE_SETGROUPS=" + c.mode + " ASAN_OPTIONS=" + shell_quote(asan_options);
        start_processes(*stack);
        // The drop follows the handshake, so the supervisor meets the end of
        // the channel and stops too; a web server that went on would keep
        // it running past the wait.
        wait_exit(stack->sup, 30);
        const std::string log = web_stderr(*stack);
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        EXPECT_EQ(log.find("serving https://"), std::string::npos) << log;
    }
}

// ---- the confinement

// Runs the probe in a private mount and network namespace (loopback up)
// with a /tmp of its own, where the fixture is built: a page file anyone
// may write, the accounts file, the live ruleset and the web user's state
// directory. The probe is opened before that /tmp hides it, since a build
// tree may live under /tmp.
CommandResult probe(const std::string& mode, const std::vector<std::string>& operations)
{
    std::string script = "set -e\n"
                         "exec 9< " +
                         shell_quote(FENCELOOM_CONFINEMENT_PROBE) +
                         "\n"
                         "ip link set lo up\n"
                         "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
                         "mkdir -p /tmp/p/html /tmp/p/save/state /tmp/p/live\n"
                         "echo page > /tmp/p/html/index.html\n"
                         "chmod 0666 /tmp/p/html/index.html\n"
                         "echo 'admin:hash' > /tmp/p/save/accounts\n"
                         "echo 'flush ruleset' > /tmp/p/live/live.nft\n"
                         "chown nobody: /tmp/p/save/state\n"
                         "chmod 0700 /tmp/p/save/state\n";
    script += "exec /proc/self/fd/9 nobody /tmp/p/html /tmp/p/save /tmp/p/live/live.nft " + mode;
    for (const std::string& operation : operations)
        script += " " + shell_quote(operation);
    return run_command("unshare --mount --net -- /bin/sh -c " + shell_quote(script) + " 2>&1");
}

struct Expectation {
    const char* operation;
    const char* confined;
    const char* bare;
};

TEST(Confinement, AfterTheDropOnlyTheWebServersOwnFilesCanBeOpened)
{
    // "bare" shows that file modes alone would allow what the confinement
    // denies, so each denial is the confinement's doing.
    const Expectation cases[] = {
        {"read:/tmp/p/html/index.html", "allowed", "allowed"},
        {"write:/tmp/p/html/index.html", "denied", "allowed"},
        {"read:/tmp/p/save/accounts", "allowed", "allowed"},
        {"read:/tmp/p/live/live.nft", "allowed", "allowed"},
        {"create:/tmp/p/save/state/history.db", "allowed", "allowed"},
        {"write:/tmp/p/save/state/history.db", "allowed", "allowed"},
        {"read:/etc/passwd", "denied", "allowed"},
        {"create:/tmp/elsewhere", "denied", "allowed"},
    };
    std::vector<std::string> operations;
    for (const Expectation& e : cases)
        operations.push_back(e.operation);
    const CommandResult confined = probe("confine", operations);
    if (confined.status == 3)
        GTEST_SKIP() << "this kernel offers no Landlock";
    const CommandResult bare = probe("bare", operations);
    ASSERT_EQ(confined.status, 0) << confined.output;
    ASSERT_EQ(bare.status, 0) << bare.output;
    std::string want_confined;
    std::string want_bare;
    for (const Expectation& e : cases) {
        want_confined += std::string(e.operation) + " " + e.confined + "\n";
        want_bare += std::string(e.operation) + " " + e.bare + "\n";
    }
    EXPECT_EQ(confined.output, want_confined);
    EXPECT_EQ(bare.output, want_bare);
}

// The web server only answers; one that could reach out could carry what
// it holds to another host. The probe listens on loopback after its
// confinement, which also shows that binding a listener still works, then
// connects to that listener.
TEST(Confinement, OutgoingTcpConnectionsAreRefused)
{
    const int abi = landlock_abi();
    if (abi < 4)
        GTEST_SKIP() << "this kernel's Landlock version is " << abi
                     << "; refusing outgoing TCP connections needs version 4";
    const std::vector<std::string> operations = {"listen:1969", "connect:1969"};
    const CommandResult confined = probe("confine", operations);
    const CommandResult bare = probe("bare", operations);
    ASSERT_EQ(confined.status, 0) << confined.output;
    ASSERT_EQ(bare.status, 0) << bare.output;
    EXPECT_EQ(confined.output, "listen:1969 allowed\nconnect:1969 denied\n");
    EXPECT_EQ(bare.output, "listen:1969 allowed\nconnect:1969 allowed\n");
}

}  // namespace

}  // namespace fenceloom
