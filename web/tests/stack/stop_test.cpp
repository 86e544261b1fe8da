// SPDX-License-Identifier: GPL-3.0-or-later
// How the service stops with an apply waiting for confirmation, through
// the whole real stack: a client that never reads cannot hold the stop
// back, and the ordered stop the unit runs (the web server first, through
// the package's stop step, then the supervisor) rolls back before the
// supervisor is told anything.

#include "web_stack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace fenceloom {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* password = "right horse battery";
constexpr int port = 1969;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TLS connection from inside the stack's network namespace whose receive
// buffer holds about 1 KiB: a client that reads nothing soon stalls every
// answer written to it.
struct StalledClient {
    Fd fd;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

bool connect_stalled(const Stack& stack, StalledClient& client)
{
    client.fd = connect_in_namespace(stack, {"", 10, 1024, false});
    if (client.fd.get() < 0)
        return false;
    SSL_CTX_set_verify(client.context.get(), SSL_VERIFY_NONE, nullptr);
    client.ssl.reset(SSL_new(client.context.get()));
    SSL_set_fd(client.ssl.get(), client.fd.get());
    return SSL_connect(client.ssl.get()) == 1;
}

// The bytes the web server has queued for its clients and they have not
// taken, summed over its established connections.
long unread_by_clients(const Stack& stack)
{
    std::istringstream lines(
        in_namespace(stack, "ss -tnH state established '( sport = :" + std::to_string(port) + " )'").output);
    long queued = 0;
    long receive = 0;
    long send = 0;
    std::string rest;
    while (lines >> receive >> send && std::getline(lines, rest))
        queued += send;
    return queued;
}

// Ends when `pid` has gone or `seconds` have passed; the seconds it took.
double seconds_until_gone(pid_t pid, double seconds)
{
    const auto start = Clock::now();
    while (process_running(pid) && seconds_since(start) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return seconds_since(start);
}

// A stack with one confirmed apply (`base`) and one waiting for
// confirmation (`unconfirmed`).
std::unique_ptr<Stack> stack_with_pending_apply(int base, int unconfirmed, const StackOptions& options)
{
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(base)}});
    EXPECT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(post(client, "/api/confirm", {{"id", applied.json.value("id", 0LL)}}).status, 200);
    const HttpReply pending = post(client, "/api/apply", {{"text", ruleset_allowing(unconfirmed)}});
    EXPECT_EQ(pending.status, 200) << pending.body;
    return stack;
}

StackOptions waiting_long()
{
    StackOptions options;
    options.web_table = "confirm_seconds = 600\n";
    return options;
}

TEST(Stop, AClientThatNeverReadsDoesNotHoldBackTheStopNorItsRollback)
{
    auto stack = stack_with_pending_apply(2901, 2902, waiting_long());
    // Answers far larger than what the two sockets' buffers hold together.
    write_file(stack->dir.file("html/large.js"), std::string(64 * 1024, 'x'));
    StalledClient client;
    ASSERT_TRUE(connect_stalled(*stack, client));
    std::string pipelined;
    for (int i = 0; i < 200; ++i)
        pipelined += "GET /large.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(client.ssl.get(), pipelined.data(), static_cast<int>(pipelined.size())),
              static_cast<int>(pipelined.size()));
    // The answers pile up unread on the web server's side.
    const auto start = Clock::now();
    while (unread_by_clients(*stack) < 16 * 1024 && seconds_since(start) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(unread_by_clients(*stack), 16 * 1024) << "the web server's writes never stalled";

    const pid_t web = stack->web_pid;
    kill(stack->sup.pid, SIGTERM);
    kill(web, SIGTERM);
    const double took = seconds_until_gone(web, 60);
    EXPECT_LT(took, 5.0) << "fenceloom-web outlived SIGTERM by " << took << " s; its log:\n"
                         << web_stderr(*stack);
    EXPECT_EQ(wait_exit(stack->sup, 60), 0) << web_stderr(*stack);
    stack->sup.pid = -1;
    stack->web_pid = -1;
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2901)) << "the unconfirmed ruleset outlived the stop";
    EXPECT_NE(web_stderr(*stack).find("was still unconfirmed when the service stopped; rolled back"),
              std::string::npos)
        << web_stderr(*stack);
}

// Runs the package's stop step as the unit does, with the supervisor's
// process id; returns its exit status and the seconds it took.
std::pair<int, double> run_stop_step(const Stack& stack)
{
    const auto start = Clock::now();
    const CommandResult ran =
        run_command(std::string(FENCELOOM_STOP_WEB) + " " + std::to_string(stack.sup.pid) + " 2>&1");
    return {ran.status, seconds_since(start)};
}

TEST(Stop, TheStopStepReturnsOnlyOnceTheRollbackIsDoneAndTheSupervisorThenEndsWithZero)
{
    StackOptions options = waiting_long();
    // The rollback's steps outlast the signal the stop sends, so a stop
    // that reached them would fail the rollback.
    options.adjust = [](Settings& settings, const TempDir& dir) {
        settings.commands.reload =
            write_script(dir, "slow-reload", "sleep 1\n/usr/sbin/nft -f " + settings.files.conf);
    };
    auto stack = stack_with_pending_apply(2911, 2912, options);
    const auto [status, took] = run_stop_step(*stack);
    EXPECT_EQ(status, 0) << web_stderr(*stack);
    EXPECT_LT(took, 5.0);
    // The supervisor was never signalled: it is still there, and the
    // previous ruleset is back in the file and in the kernel.
    ASSERT_TRUE(process_running(stack->sup.pid)) << web_stderr(*stack);
    const std::string kernel = in_namespace(*stack, "nft list ruleset").output;
    EXPECT_NE(kernel.find("dport 2911"), std::string::npos) << kernel;
    EXPECT_EQ(kernel.find("dport 2912"), std::string::npos) << kernel;
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2911));
    EXPECT_NE(web_stderr(*stack).find("was still unconfirmed when the service stopped; rolled back"),
              std::string::npos)
        << web_stderr(*stack);

    // Then systemd's SIGTERM to the supervisor alone: the farewell, said
    // again until it is heard, ends it with 0 and the web server with it.
    kill(stack->sup.pid, SIGTERM);
    EXPECT_EQ(wait_exit(stack->sup, 10), 0) << web_stderr(*stack);
    EXPECT_LT(seconds_until_gone(stack->web_pid, 10), 5.0);
    stack->sup.pid = -1;
    stack->web_pid = -1;
}

TEST(Stop, TheStopStepEndsAWebServerThatNeverFinishesWithinItsBound)
{
    auto stack = stack_with_pending_apply(2921, 2922, waiting_long());
    // Stopped, it can neither take SIGTERM nor say it is done.
    kill(stack->web_pid, SIGSTOP);
    const auto [status, took] = run_stop_step(*stack);
    EXPECT_NE(status, 0);
    EXPECT_GE(took, 8.5);
    EXPECT_LT(took, 12.0);
    EXPECT_LT(seconds_until_gone(stack->web_pid, 5), 5.0) << "the web server survived the stop step";
    // The supervisor meets the end of its channel: a fatal stop, at once.
    EXPECT_EQ(wait_exit(stack->sup, 5), 101);
    stack->sup.pid = -1;
    stack->web_pid = -1;
    // The apply stays recorded as pending, and the next start rolls it back.
    restart_stack(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2921));
    EXPECT_EQ(stop_stack(*stack), 0);
}

}  // namespace
}  // namespace fenceloom
