// The client against the real supervisor, run in private mount and network
// namespaces with real nft, its settings file laid over /etc/fenceloom.
//
// The supervisor launches a two-line bridge script as its web server; the
// bridge joins the supervisor's pipes to two FIFOs, and this process speaks
// the client's side of the channel on those.

#include "fenceloom_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string valid_ruleset = "table inet fenceloom_test {\n"
                                  "\tchain input {\n"
                                  "\t\ttype filter hook input priority 0; policy accept;\n"
                                  "\t\ttcp dport 2222 drop\n"
                                  "\t}\n"
                                  "}\n";

const std::string broken_ruleset = "table inet fenceloom_test {\n\tchain input {\n\t\tbogus words here\n";

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644))
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out) << "writing " << path;
    fs::permissions(path, perms);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output of a shell command line, which must exit 0.
std::string run_shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

class RealSupervisor : public ::testing::Test {
protected:
    fs::path dir;
    pid_t pid = -1;
    fenceloom::Channel channel;

    fs::path candidate() const { return dir / "candidate.nft"; }
    fs::path live() const { return dir / "live.nft"; }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for the mount and network namespaces and nft";
        char name[] = "/tmp/fenceloom-client-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
        dir = name;
        fs::create_directories(dir / "etc-upper");
        fs::create_directories(dir / "etc-work");
        ASSERT_EQ(mkfifo((dir / "to_client").c_str(), 0600), 0) << std::strerror(errno);
        ASSERT_EQ(mkfifo((dir / "from_client").c_str(), 0600), 0) << std::strerror(errno);
        // The background cat needs its own copy of standard input: an
        // asynchronous command of a non-interactive shell gets /dev/null.
        write_file(dir / "bridge.sh",
                   "#!/bin/sh\n"
                   "exec 3<&0\n"
                   "cat <&3 >'" +
                       (dir / "to_client").string() +
                       "' &\n"
                       "exec cat '" +
                       (dir / "from_client").string() + "'\n",
                   fs::perms(0755));
        write_file(live(), "");
        write_file(dir / "etc-upper" / "fenceloom", "[connection]\nport = 1969\n"
                                                    "[paths]\nsavepath = '" +
                                                        dir.string() + "'\nhtmlpath = '" + dir.string() +
                                                        "'\n"
                                                        "[files]\nnft = '/usr/sbin/nft'\n"
                                                        "test = '" +
                                                        candidate().string() +
                                                        "'\n"
                                                        "conf = '" +
                                                        live().string() +
                                                        "'\n"
                                                        "webserver = '" +
                                                        (dir / "bridge.sh").string() +
                                                        "'\n"
                                                        "tlskey = '" +
                                                        (dir / "unused.key").string() +
                                                        "'\n"
                                                        "tlscert = '" +
                                                        (dir / "unused.crt").string() +
                                                        "'\n"
                                                        "[commands]\nreload = '/usr/sbin/nft -f " +
                                                        live().string() + "'\n");
        start_supervisor();
        ASSERT_NE(pid, -1);
        // Each open waits for the bridge to open the other end.
        const int in = open((dir / "to_client").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0) << std::strerror(errno);
        const int out = open((dir / "from_client").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0) << std::strerror(errno);
        ASSERT_EQ(fenceloom::open_channel(in, out, channel), std::nullopt);
    }

    void TearDown() override
    {
        channel = fenceloom::Channel();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            fs::remove_all(dir);
    }

    // unshare execs the shell and the shell execs the supervisor, so `pid`
    // is the supervisor's own.
    void start_supervisor()
    {
        const std::string script =
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (dir / "etc-upper").string() +
            ",workdir=" + (dir / "etc-work").string() + " /etc && exec \"$0\" 2>\"$1\"";
        const std::string stderr_path = (dir / "stderr").string();
        pid = fork();
        ASSERT_NE(pid, -1) << std::strerror(errno);
        if (pid == 0) {
            execlp("unshare", "unshare", "--mount", "--net", "sh", "-c", script.c_str(), FENCELOOM_BINARY,
                   stderr_path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    std::string ruleset_in_namespace() const
    {
        return run_shell("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net nft list ruleset");
    }

    // After answering, the only place the supervisor sleeps is the read of
    // the next request line, which comes after its look at SIGTERM.
    void wait_until_reading_next_request() const
    {
        const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
        for (int tries = 0; tries < 1000; ++tries) {
            const std::string stat = read_file(stat_path);
            const std::size_t end_of_name = stat.rfind(')');
            if (end_of_name != std::string::npos && stat.compare(end_of_name, 4, ") S ") == 0)
                return;
            usleep(10000);
        }
        ADD_FAILURE() << "the supervisor never went back to waiting for a request";
    }

    int wait_for_exit()
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return WEXITSTATUS(status);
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
    EXPECT_EQ(response.rfind(candidate().string() + ":3:", 0), 0u) << response;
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
    wait_until_reading_next_request();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    EXPECT_EQ(response, "OK");
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(fenceloom::read_response(channel, response), "the supervisor closed the channel");
    EXPECT_EQ(read_file(dir / "stderr"), "");
}

// The stop a service manager makes: SIGTERM to the supervisor, then to the
// web server, which sends its farewell and leaves.
TEST_F(RealSupervisor, FarewellAfterSigtermEndsTheRunWithStatusZero)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    wait_until_reading_next_request();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(fenceloom::send_farewell(channel), std::nullopt);
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_EQ(read_file(dir / "stderr"), "");
}

// What the farewell avoids: a web server that just goes away leaves the
// supervisor an empty request, which it takes as a fatal error.
TEST_F(RealSupervisor, ChannelClosedWithoutFarewellIsAFatalStop)
{
    write_file(candidate(), valid_ruleset);
    std::string response;
    ASSERT_EQ(fenceloom::request_install(channel, response), std::nullopt);
    wait_until_reading_next_request();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    channel = fenceloom::Channel();
    EXPECT_EQ(wait_for_exit(), 101);
    EXPECT_NE(read_file(dir / "stderr").find("fenceloom: thread 'main' stopped at"), std::string::npos);
}

}  // namespace
