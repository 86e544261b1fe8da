// SPDX-License-Identifier: GPL-3.0-or-later
// The client against the real supervisor, run in private mount and network
// namespaces with real nft, its settings file laid over /etc/fenceloom.
//
// The supervisor launches the test peer as its web server; the peer hands
// the supervisor's pipes to this process, which speaks the client's side of
// the channel on them.

#include "fenceloom_client.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace fenceloom {

namespace {

const std::string valid_ruleset = "table inet fenceloom_test {\n"
                                  "\tchain input {\n"
                                  "\t\ttype filter hook input priority 0; policy accept;\n"
                                  "\t\ttcp dport 2222 drop\n"
                                  "\t}\n"
                                  "}\n";

const std::string broken_ruleset = "table inet fenceloom_test {\n\tchain input {\n\t\tbogus words here\n";

class RealSupervisor : public ::testing::Test {
protected:
    TempDir dir;
    Supervisor sup;
    Fd peer_control;  // keeps the peer program alive
    fenceloom::Channel channel;

    std::string candidate() const { return dir.file("candidate.nft"); }
    std::string live() const { return dir.file("live.nft"); }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the mount and network namespaces and nft";
        Settings settings;
        settings.files.webserver = peer_program();
        settings.files.nft = "/usr/sbin/nft";
        settings.files.test = candidate();
        settings.files.conf = live();
        settings.commands.reload = "/usr/sbin/nft -f " + live();
        write_file(live(), "");
        sup = start_supervisor(dir, with_settings(settings_toml(settings)));
        Peer peer = accept_peer(sup);
        ASSERT_GE(peer.from_supervisor.get(), 0);
        peer_control = std::move(peer.control);
        // The channel takes the two pipe ends over and closes them itself.
        const int in = std::exchange(peer.from_supervisor.fd, -1);
        const int out = std::exchange(peer.to_supervisor.fd, -1);
        ASSERT_EQ(fenceloom::open_channel(in, out, channel), std::nullopt);
    }

    void TearDown() override
    {
        channel = fenceloom::Channel();
        if (sup.pid > 0 && sup.status == -1) {
            kill(sup.pid, SIGKILL);
            waitpid(sup.pid, nullptr, 0);
        }
    }

    std::string ruleset_in_namespace() const
    {
        const CommandResult listed = in_namespace_of(sup.pid, "nft list ruleset");
        EXPECT_EQ(listed.status, 0) << listed.output;
        return listed.output;
    }
};

TEST_F(RealSupervisor, InstallsAValidRulesetAndTheFirewallLoadsIt)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    EXPECT_EQ(response, "OK");
    EXPECT_EQ(read_file(live()), valid_ruleset);
    const std::string listed = ruleset_in_namespace();
    EXPECT_NE(listed.find("table inet fenceloom_test"), std::string::npos) << listed;
    EXPECT_NE(listed.find("tcp dport 2222 drop"), std::string::npos) << listed;
}

TEST_F(RealSupervisor, BrokenRulesetIsAnsweredWithNftsErrorAndNotInstalled)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    ASSERT_EQ(response, "OK");

    write_file(candidate(), broken_ruleset);
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    EXPECT_EQ(response.rfind(candidate() + ":3:", 0), 0u) << response;
    EXPECT_NE(response.find("Error: syntax error"), std::string::npos) << response;
    EXPECT_EQ(read_file(live()), valid_ruleset);
    EXPECT_NE(ruleset_in_namespace().find("tcp dport 2222 drop"), std::string::npos);
}

TEST_F(RealSupervisor, IgnoredCommandGetsNoAnswerSoTheNextInstallReadsItsOwn)
{
    write_file(candidate(), broken_ruleset);
    ASSERT_EQ(fenceloom::send_command(channel, "status"), std::nullopt);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    EXPECT_NE(response.find("Error:"), std::string::npos) << response;
}

// The supervisor looks at SIGTERM only before it waits for a request: one
// that arrives while it waits is acted on after the next request has been
// answered, and it then releases the channel and exits 0.
TEST_F(RealSupervisor, SigtermTakesEffectAfterTheNextRequest)
{
    write_file(candidate(), broken_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    ASSERT_NE(response, "OK");

    write_file(candidate(), valid_ruleset);
    wait_until_reading(sup.pid);
    ASSERT_EQ(kill(sup.pid, SIGTERM), 0);
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    EXPECT_EQ(response, "OK");
    EXPECT_EQ(wait_exit(sup), 0);
    EXPECT_EQ(fenceloom::read_response(channel, response), "the supervisor closed the channel");
    EXPECT_EQ(supervisor_stderr(sup), "");
}

// The stop a service manager makes: SIGTERM to the supervisor, then to the
// web server, which sends its farewell and leaves.
TEST_F(RealSupervisor, FarewellAfterSigtermEndsTheRunWithStatusZero)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    wait_until_reading(sup.pid);
    ASSERT_EQ(kill(sup.pid, SIGTERM), 0);
    ASSERT_EQ(fenceloom::send_farewell(channel), std::nullopt);
    EXPECT_EQ(wait_exit(sup), 0);
    EXPECT_EQ(supervisor_stderr(sup), "");
}

// What the farewell avoids: a web server that just goes away leaves the
// supervisor an empty request, which it takes as a fatal error.
TEST_F(RealSupervisor, ChannelClosedWithoutFarewellIsAFatalStop)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    wait_until_reading(sup.pid);
    ASSERT_EQ(kill(sup.pid, SIGTERM), 0);
    channel = fenceloom::Channel();
    EXPECT_EQ(wait_exit(sup), 101);
    EXPECT_NE(supervisor_stderr(sup).find("fenceloom: thread 'main' stopped at"), std::string::npos);
}

}  // namespace

}  // namespace fenceloom
