// SPDX-License-Identifier: GPL-3.0-or-later
// The web server under hostile load, through the whole real stack in its
// private network namespace: each attack runs while an admin from an
// address of its own signs in and reads /api/ruleset every 2 s, asking the
// same of an idle twin of the stack at the same moments, and the web
// server's memory is sampled throughout. Every attack is bounded in bytes
// and in time, and its traffic stays on the namespace's loopback.
//
// FENCELOOM_ATTACK_WEB_BINARY runs the same attacks against another build of
// the web server, to compare.

#include "web_stack.h"

#include "throttle.h"
#include "tokens.h"
#include "web_settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fenceloom {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* password = "right horse battery";
constexpr int port = 1969;
constexpr std::size_t mib = 1024 * 1024;
#ifdef FENCELOOM_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Fd connect_from(const Stack& stack, const std::string& source, int timeout_seconds = 10)
{
    return connect_in_namespace(stack, {source, timeout_seconds, 0, true});
}

SSL_CTX* client_context()
{
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

// A TLS connection; `ssl` is null when the handshake did not complete.
struct Tls {
    Fd fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const int sent = SSL_write(ssl.get(), bytes.data(),
                                       static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Up to `most` bytes; "" at the end of the stream, on an error or a timeout.
    std::string receive(std::size_t most = 65536)
    {
        std::string buffer(most, '\0');
        const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(most));
        buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return buffer;
    }
};

Tls tls_from(const Stack& stack, const std::string& source, int timeout_seconds = 10)
{
    Tls tls;
    tls.fd = connect_from(stack, source, timeout_seconds);
    if (tls.fd.get() < 0)
        return tls;
    tls.ssl.reset(SSL_new(client_context()));
    SSL_set_fd(tls.ssl.get(), tls.fd.get());
    if (SSL_connect(tls.ssl.get()) != 1) {
        ERR_clear_error();
        tls.ssl.reset();
    }
    return tls;
}

struct Answer {
    int status = 0;  // 0: no complete answer
    std::string head;
    std::string body;
    double seconds = 0;

    std::string header(const std::string& lower_name) const
    {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = lower.find("\r\n" + lower_name + ":");
        if (at == std::string::npos)
            return "";
        const std::size_t start = head.find_first_not_of(' ', at + lower_name.size() + 3);
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Reads one answer with a Content-Length body.
Answer read_answer(Tls& tls)
{
    Answer answer;
    std::string got;
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        const std::string more = tls.receive();
        if (more.empty() || got.size() > 65536)
            return answer;
        got += more;
    }
    answer.head = got.substr(0, head_end + 2);
    const std::string length = answer.header("content-length");
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    answer.body = got.substr(head_end + 4);
    while (answer.body.size() < want) {
        const std::string more = tls.receive();
        if (more.empty())
            return answer;
        answer.body += more;
    }
    answer.status = std::atoi(answer.head.substr(9, 3).c_str());
    return answer;
}

// One request over a new connection from `source`, timed from connect to
// the last byte of the answer.
Answer exchange(const Stack& stack, const std::string& source, const std::string& request,
                int timeout_seconds = 10)
{
    const auto start = Clock::now();
    Tls tls = tls_from(stack, source, timeout_seconds);
    Answer answer;
    if (tls.ssl && tls.send(request))
        answer = read_answer(tls);
    answer.seconds = seconds_since(start);
    return answer;
}

std::string request_text(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::vector<std::string>& headers = {})
{
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const std::string& header : headers)
        text += header + "\r\n";
    if (!body.empty() || method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

Answer sign_in_from(const Stack& stack, const std::string& source, const std::string& user,
                    const std::string& tried)
{
    return exchange(stack, source,
                    request_text("POST", "/api/session", json{{"user", user}, {"password", tried}}.dump()));
}

// Signs in, retrying as Retry-After says, until it gets in or `limit`
// seconds have gone by; returns the seconds it took, or a negative number.
double seconds_to_get_in(const Stack& stack, const std::string& source, double limit)
{
    const auto start = Clock::now();
    while (seconds_since(start) < limit) {
        const Answer answer = sign_in_from(stack, source, "admin", password);
        if (answer.status == 200)
            return seconds_since(start);
        const std::string wait = answer.header("retry-after");
        std::this_thread::sleep_for(
            std::chrono::milliseconds(wait.empty() ? 200 : 1000 * std::atoi(wait.c_str())));
    }
    return -1;
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

// What one attack did to the web server and to the admin beside it.
struct Measured {
    long peak_kib = 0;
    double slowest = 0;       // the admin's slowest answer
    double twin_slowest = 0;  // the idle twin's slowest, at the same moments
    double beyond_twin = 0;   // the most an answer took beyond the twin's
    int unanswered = 0;
    int twin_unanswered = 0;
};

// The admin beside each attack: a client apart from 127.0.0.0/8, where
// the attacks come from.
constexpr const char* admin_address = "10.9.250.2";

// Runs `attack` while an admin from 10.9.250.2 signs in and then reads the
// ruleset every 2 s, and while the web server's memory is sampled. Each of
// the admin's requests goes at the same moment to `twin`, a second stack
// of the same build that nobody attacks: what the admin waits beyond the
// twin's answer is what the attack made the server keep it waiting.
Measured under_attack(Stack& stack, Stack& twin, const std::string& name, const std::function<void()>& attack)
{
    Measured measured;
    std::atomic<bool> done = false;
    std::mutex lock;
    std::thread sampler([&] {
        while (!done) {
            const long rss = rss_kib(stack.web_pid);
            {
                std::lock_guard hold(lock);
                measured.peak_kib = std::max(measured.peak_kib, rss);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread admin([&] {
        // Both exchanges start together, from threads alike, over the same
        // cores; returns the attacked server's answer and the twin's.
        auto both = [&](const std::function<std::string(const Answer&)>& request_of,
                        const Answer& attacked_before, const Answer& twin_before) {
            std::pair<Answer, Answer> answers;
            std::thread beside(
                [&] { answers.second = exchange(twin, admin_address, request_of(twin_before)); });
            answers.first = exchange(stack, admin_address, request_of(attacked_before));
            beside.join();
            std::lock_guard hold(lock);
            const auto& [answer, baseline] = answers;
            measured.slowest = std::max(measured.slowest, answer.seconds);
            measured.twin_slowest = std::max(measured.twin_slowest, baseline.seconds);
            measured.beyond_twin = std::max(measured.beyond_twin, answer.seconds - baseline.seconds);
            measured.unanswered += answer.status == 200 ? 0 : 1;
            measured.twin_unanswered += baseline.status == 200 ? 0 : 1;
            return answers;
        };
        const auto [signed_in, twin_signed_in] = both(
            [](const Answer&) {
                return request_text("POST", "/api/session",
                                    json{{"user", "admin"}, {"password", password}}.dump());
            },
            {}, {});
        // The session's cookie, beside the device cookie.
        auto read_ruleset = [](const Answer& signed_in) {
            const std::size_t at = signed_in.head.find("__Host-fenceloom=");
            const std::string cookie =
                at == std::string::npos ? "" : signed_in.head.substr(at, signed_in.head.find(';', at) - at);
            return request_text("GET", "/api/ruleset", "", {"Cookie: " + cookie});
        };
        while (!done) {
            const auto next = Clock::now() + std::chrono::seconds(2);
            both(read_ruleset, signed_in, twin_signed_in);
            while (!done && Clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The admin's first sign-in lands inside the attack.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    attack();
    // One more read after the attack's last byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    done = true;
    admin.join();
    sampler.join();
    std::printf("attack %-26s peak VmRSS %7.1f MiB, admin's slowest answer %6.3f s (twin's %6.3f s, "
                "most beyond the twin's %6.3f s), unanswered %d\n",
                name.c_str(), static_cast<double>(measured.peak_kib) / 1024, measured.slowest,
                measured.twin_slowest, measured.beyond_twin, measured.unanswered);
    std::fflush(stdout);
    return measured;
}

// Sends `chunk` over and over (after `start`) until `total` bytes, the
// server's refusal or 20 s; returns the bytes the server took.
std::size_t flood(Tls& tls, const std::string& start, const std::string& chunk, std::size_t total)
{
    if (!tls.ssl || !tls.send(start))
        return 0;
    std::size_t sent = start.size();
    const auto began = Clock::now();
    while (sent < total && seconds_since(began) < 20 && tls.send(chunk))
        sent += chunk.size();
    return sent;
}

// Every address of 10.9.0.0/16 becomes local in the namespace, so that a
// test can send from thousands of addresses that, unlike those of
// 127.0.0.0/8, are clients of their own.
void spread_addresses(const Stack& stack)
{
    const CommandResult added = in_namespace(stack, "ip route add local 10.9.0.0/16 dev lo");
    ASSERT_EQ(added.status, 0) << added.output;
}

// The n-th address of 10.9.0.0/16, never .0 nor .255.
std::string spread_address(int n)
{
    return "10.9." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
}

class Attack : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static std::unique_ptr<Stack> twin;  // the same, never attacked
    static long idle_kib;

    static void SetUpTestSuite()
    {
        StackOptions options;
        options.web_table = "";
        if (const char* other = std::getenv("FENCELOOM_ATTACK_WEB_BINARY"))
            options.adjust = [other](Settings& settings, const TempDir&) {
                settings.files.webserver = other;
            };
        stack = start_stack(options);
        spread_addresses(*stack);
        twin = start_stack(options);
        spread_addresses(*twin);
        // A style sheet of the usual size, for the range requests.
        write_file(stack->dir.file("html/style.css"), std::string(10240, 'a'));
        idle_kib = rss_kib(stack->web_pid);
        std::printf("idle VmRSS %.1f MiB\n", static_cast<double>(idle_kib) / 1024);
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(process_running(stack->web_pid)) << "the web server did not survive the attacks";
        EXPECT_EQ(request(*stack, "GET", "/").status, 200) << "the web server no longer answers";
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
        EXPECT_EQ(stop_stack(*twin), 0) << web_stderr(*twin);
        twin.reset();
    }

    // The bounds every attack must stay within.
    static void held(const Measured& measured)
    {
        // AddressSanitizer keeps freed memory in quarantine, up to 256 MiB,
        // so there the peak says nothing about what the server holds.
        if (!sanitized) {
            EXPECT_LT(measured.peak_kib - idle_kib, 64 * 1024) << "memory grew by more than 64 MiB";
        }
        // On a busy 2-core machine (builds beside, busy loops, this test's
        // own attack threads) the admin's password check or TLS handshake
        // alone may take over a second on either server; the idle twin,
        // asked the same at the same moment, waits for the cores as long.
        // What is left beyond its answer is the time the attacked server
        // kept the admin behind the attack: a lock, a check slot, the I/O
        // thread, the connection table.
        EXPECT_LT(measured.beyond_twin, 1.0) << "the admin waited a second or more beyond the idle twin";
        EXPECT_EQ(measured.unanswered, 0) << "the admin was not answered";
        EXPECT_EQ(measured.twin_unanswered, 0) << "the idle twin did not answer the admin";
    }
};
std::unique_ptr<Stack> Attack::stack;
std::unique_ptr<Stack> Attack::twin;
long Attack::idle_kib = 0;

TEST_F(Attack, OversizedBodiesAreCutOffChunkedOrNot)
{
    std::size_t taken = 0;
    Answer refused;
    const Measured measured = under_attack(*stack, *twin, "chunked body 128 MiB", [&] {
        Tls tls = tls_from(*stack, "127.0.0.1");
        const std::string chunk = "10000\r\n" + std::string(65536, '{') + "\r\n";
        taken = flood(tls,
                      "POST /api/session HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n",
                      chunk, 128 * mib);
        refused = read_answer(tls);
    });
    held(measured);
    EXPECT_LT(taken, 16 * mib) << "the server kept reading a body far over max_body_bytes";
    EXPECT_EQ(refused.status, 413);

    // An apply of 2 MB, chunked, from a signed-in admin.
    Client client = sign_in(*stack, "admin", password, nullptr, "127.0.0.3");
    const std::string cookie = read_file(stack->dir.file(client.jar));
    const std::size_t at = cookie.find("__Host-fenceloom\t");
    ASSERT_NE(at, std::string::npos);
    const std::string token = cookie.substr(at + 17, 64);
    const std::string text = json{{"text", "#" + std::string(2 * mib, ' ')}}.dump();
    std::string chunked;
    for (std::size_t i = 0; i < text.size(); i += 65536) {
        const std::string part = text.substr(i, 65536);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const Answer apply =
        exchange(*stack, "127.0.0.3",
                 "POST /api/apply HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\nCookie: __Host-fenceloom=" +
                     token + "\r\nX-CSRF-Token: " + client.csrf + "\r\n\r\n" + chunked);
    EXPECT_EQ(apply.status, 413) << apply.head << apply.body;
}

TEST_F(Attack, EndlessRequestLinesAndHeadersAreCutOff)
{
    std::size_t line_taken = 0;
    std::size_t headers_taken = 0;
    const Measured line = under_attack(*stack, *twin, "request line 128 MiB", [&] {
        Tls tls = tls_from(*stack, "127.0.0.1");
        line_taken = flood(tls, "GET /", std::string(65536, 'a'), 128 * mib);
    });
    held(line);
    EXPECT_LT(line_taken, 16 * mib) << "the server kept reading an endless request line";

    const Measured headers = under_attack(*stack, *twin, "8 KB headers to 128 MiB", [&] {
        Tls tls = tls_from(*stack, "127.0.0.1");
        std::string padding;
        for (int i = 0; i < 8; ++i)
            padding += "X-Pad: " + std::string(8000, 'a') + "\r\n";
        headers_taken = flood(tls, "GET / HTTP/1.1\r\nHost: localhost\r\n", padding, 128 * mib);
    });
    held(headers);
    EXPECT_LT(headers_taken, 16 * mib) << "the server kept reading endless headers";

    std::string many = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 150; ++i)
        many += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(exchange(*stack, "127.0.0.1", many + "\r\n").status, 431)
        << "150 small header fields were taken";
}

TEST_F(Attack, MultiRangeRequestsGetTheFileOnce)
{
    std::string ranges = "Range: bytes=0-";
    while (ranges.size() < 7000)
        ranges += ",0-";
    std::vector<Answer> answers(16);
    const Measured measured = under_attack(*stack, *twin, "16 x multi-range x 3", [&] {
        for (int burst = 0; burst < 3; ++burst) {
            std::vector<std::thread> clients;
            for (Answer& answer : answers)
                clients.emplace_back([&] {
                    answer = exchange(*stack, "127.0.0.1", request_text("GET", "/style.css", "", {ranges}));
                });
            for (std::thread& client : clients)
                client.join();
        }
    });
    held(measured);
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), 10240u) << "ranges were answered";
    }
}

TEST_F(Attack, SlowHeadersOverTlsAreCutAtTheHeadDeadline)
{
    std::vector<double> held_for(64, 0);
    const Measured measured = under_attack(*stack, *twin, "64 slow TLS heads", [&] {
        std::vector<std::thread> clients;
        for (double& seconds : held_for)
            clients.emplace_back([&] {
                const auto start = Clock::now();
                // A line every 5 s, until the server ends the connection:
                // a read that times out means it is still open.
                Tls tls = tls_from(*stack, "127.0.0.1", 5);
                if (tls.ssl && tls.send("GET / HTTP/1.1\r\nHost: localhost\r\n")) {
                    while (seconds_since(start) < 20) {
                        char byte;
                        errno = 0;
                        const int got = SSL_read(tls.ssl.get(), &byte, 1);
                        if (got > 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                            break;
                        ERR_clear_error();
                        if (!tls.send("X-Slow: 1\r\n"))
                            break;
                    }
                }
                seconds = seconds_since(start);
            });
        for (std::thread& client : clients)
            client.join();
    });
    held(measured);
    const double longest = *std::max_element(held_for.begin(), held_for.end());
    std::printf("slow heads held for at most %.1f s\n", longest);
    EXPECT_LT(longest, 18) << "a slow head outlived the 10 s head deadline";
}

TEST_F(Attack, HundredsOfIdleConnectionsFromOneAddressLeaveRoomForOthers)
{
    std::vector<Fd> idle;
    const Measured measured = under_attack(*stack, *twin, "300 idle TCP connections", [&] {
        for (int i = 0; i < 300; ++i)
            idle.push_back(connect_from(*stack, "127.0.0.1"));
        std::this_thread::sleep_for(std::chrono::seconds(6));
    });
    held(measured);
    int open = 0;
    for (const Fd& fd : idle) {
        char byte;
        const timeval brief{0, 1000};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        open += fd.get() >= 0 && recv(fd.get(), &byte, 1, 0) < 0 ? 1 : 0;
    }
    EXPECT_LE(open, 32) << "more connections were held from one address than max_connections_per_address";
}

TEST_F(Attack, WrongPasswordsAtOnceAreNotAllCheckedNorLockTheAdminOut)
{
    std::vector<Answer> answers(40);
    double burst_seconds = 0;
    const Measured measured = under_attack(*stack, *twin, "40 wrong passwords at once", [&] {
        const auto start = Clock::now();
        std::vector<std::thread> guesses;
        for (std::size_t i = 0; i < answers.size(); ++i)
            guesses.emplace_back([&, i] {
                answers[i] = sign_in_from(*stack, "127.0.0.1", "admin", "guess " + std::to_string(i));
            });
        for (std::thread& guess : guesses)
            guess.join();
        burst_seconds = seconds_since(start);
    });
    held(measured);
    const long checked =
        std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 401; });
    const long refused =
        std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 429; });
    // What the throttle promises whatever the pace of the burst: checks for
    // one address run one at a time, each counted as a failure before it
    // starts, so the free tries are used up by the first few and each
    // further check waits for a wait of a second or more to run out. A
    // slow build spreads the burst out and may check more of it, never
    // more than that.
    const long most = Throttle{}.free_tries + static_cast<long>(burst_seconds);
    std::printf("of 40 at once: %ld checked (at most %ld), %ld refused unchecked, in %.1f s\n", checked, most,
                refused, burst_seconds);
    EXPECT_GE(checked, 1) << "no guess was checked at all";
    EXPECT_LE(checked, most) << "the burst was checked past the throttle's failures";
    // Past the connections one address may hold at once, a connection is
    // closed unanswered; every one let in is answered.
    EXPECT_LE(40 - checked - refused, 40 - WebSettings{}.max_connections_per_address)
        << "guesses went unanswered";

    const double got_in = seconds_to_get_in(*stack, "127.0.0.1", 30);
    std::printf("the right password from the same address got in after %.1f s\n", got_in);
    EXPECT_GE(got_in, 0);
    EXPECT_LT(got_in, 5);
}

TEST_F(Attack, FailuresElsewhereOrForOtherNamesKeepTheAdminOutForSecondsAtMost)
{
    for (int i = 0; i < 6; ++i)
        sign_in_from(*stack, "10.9.0.3", "admin", "guess " + std::to_string(i));
    const Answer elsewhere = sign_in_from(*stack, "10.9.0.4", "admin", password);
    EXPECT_EQ(elsewhere.status, 200) << "six failures from another address locked the admin out";

    const Measured measured = under_attack(*stack, *twin, "20 made-up names", [&] {
        for (int i = 0; i < 20; ++i)
            sign_in_from(*stack, "127.0.0.1", "madeup" + std::to_string(i), password);
    });
    held(measured);
    const double got_in = seconds_to_get_in(*stack, "127.0.0.1", 30);
    std::printf("after 20 made-up names, the admin at that address got in after %.1f s\n", got_in);
    EXPECT_GE(got_in, 0);
    EXPECT_LT(got_in, 5);
}

TEST_F(Attack, LargeUnauthenticatedBodiesOnManyConnectionsAreNotHeld)
{
    // 256 clients of their own each send a sign-in of 1 MiB but its last
    // byte, and hold the connection open until all have sent theirs.
    constexpr int clients = 256;
    // Just within max_body_bytes.
    const std::string body = json{{"user", "admin"}, {"password", std::string(mib - 64, 'p')}}.dump();
    std::string all_but_last = request_text("POST", "/api/session", body);
    all_but_last.pop_back();
    std::atomic<int> sending = clients;
    std::atomic<int> sent = 0;
    std::atomic<bool> release = false;
    std::vector<std::thread> senders;
    long after_kib = 0;
    const Measured measured = under_attack(*stack, *twin, "256 x 1 MiB sign-in bodies", [&] {
        for (int i = 0; i < clients; ++i)
            senders.emplace_back([&, i] {
                Tls tls = tls_from(*stack, spread_address(i), 20);
                if (tls.ssl && tls.send(all_but_last))
                    sent += 1;
                sending -= 1;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        const auto start = Clock::now();
        while (sending > 0 && seconds_since(start) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    release = true;
    for (std::thread& sender : senders)
        sender.join();
    // Whatever the server freed is given back within a moment of the close.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    after_kib = rss_kib(stack->web_pid);
    std::printf("256 x 1 MiB bodies (%d sent whole but the last byte): peak %.1f MiB over idle, "
                "%.1f MiB over idle after they closed\n",
                sent.load(), static_cast<double>(measured.peak_kib - idle_kib) / 1024,
                static_cast<double>(after_kib - idle_kib) / 1024);
    std::fflush(stdout);
    if (!sanitized) {
        EXPECT_LT(measured.peak_kib - idle_kib, 64 * 1024) << "memory grew by more than 64 MiB";
        EXPECT_LT(after_kib - idle_kib, 16 * 1024) << "memory was kept after the bodies' connections closed";
    }
    // This test's own 256 threads encrypting 256 MiB share the two cores
    // with the server, whose one I/O thread must take their 256 handshakes
    // as well: the admin is answered, if not always within a second of the
    // idle twin.
    EXPECT_EQ(measured.unanswered, 0) << "the admin was not answered";
    EXPECT_EQ(measured.twin_unanswered, 0) << "the idle twin did not answer the admin";
    EXPECT_LT(measured.beyond_twin, 5.0) << "the admin waited five seconds or more beyond the idle twin";
}

// Attacks that spread over many client addresses, and a connection table
// filled by kept-alive connections.
class Spread : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static const std::string token;

    static void SetUpTestSuite()
    {
        StackOptions options;
        options.web_table = "max_connections = 64\nmax_connections_per_address = 64\n";
        if (const char* other = std::getenv("FENCELOOM_ATTACK_WEB_BINARY"))
            options.adjust = [other](Settings& settings, const TempDir&) {
                settings.files.webserver = other;
            };
        stack = start_stack(options);
        spread_addresses(*stack);
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(write_tokens(tokens_path(stack->settings), {{"admin", "ci", 1, 0, token_hash(token)}},
                               nobody->pw_gid),
                  std::nullopt);
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(process_running(stack->web_pid)) << "the web server did not survive the attacks";
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
    }

    // Four threads sign in with wrong passwords until `seconds` have gone
    // by, each attempt from the address and under the name `pick` gives
    // for its number; returns how many were checked (answered 401).
    static int wrong_sign_ins(double seconds,
                              const std::function<std::pair<std::string, std::string>(int)>& pick)
    {
        std::atomic<int> next = 0;
        std::atomic<int> checked = 0;
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                while (seconds_since(start) < seconds) {
                    const auto [source, name] = pick(next++);
                    if (sign_in_from(*stack, source, name, "wrong guess").status == 401)
                        checked += 1;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        return checked;
    }
};
std::unique_ptr<Stack> Spread::stack;
const std::string Spread::token = "flt_" + std::string(64, 'b');

TEST_F(Spread, GuessesAtOneAccountFromEveryAddressStayFewAndSoDoTheirLogLines)
{
    const std::size_t lines_before = count_of(web_stderr(*stack), "sign-in failed");
    const int checked = wrong_sign_ins(20, [](int n) { return std::pair{spread_address(n), "admin"}; });
    const std::size_t lines = count_of(web_stderr(*stack), "sign-in failed") - lines_before;
    std::printf("guesses at admin from a new address each, 20 s: %d checked, %zu lines logged\n", checked,
                lines);
    EXPECT_LE(checked, 20) << "more than 20 guesses at one account were checked in 20 s";
    EXPECT_LE(lines, 20u) << "the log took a line for each of many addresses";

    // The same from addresses of 127.0.0.0/8, one client however it rotates.
    const std::size_t loopback_before = count_of(web_stderr(*stack), "sign-in failed");
    const int loopback = wrong_sign_ins(10, [](int n) {
        return std::pair{"127.0." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1),
                         "operator"};
    });
    const std::size_t loopback_lines = count_of(web_stderr(*stack), "sign-in failed") - loopback_before;
    std::printf("guesses at one name from rotating loopback addresses, 10 s: %d checked, %zu lines logged\n",
                loopback, loopback_lines);
    // Five free tries, then a wait of 1, 2 and 3 s between guesses.
    EXPECT_LE(loopback, 10) << "rotating through 127.0.0.0/8 lifted the limit";
    EXPECT_LE(loopback_lines, 10u) << "rotating through 127.0.0.0/8 lifted the log limit";
}

TEST_F(Spread, AValidBearerTokenIsNeverRefusedDuringAPasswordFlood)
{
    std::atomic<bool> done = false;
    std::thread flood([&] {
        wrong_sign_ins(10, [](int n) {
            return std::pair{spread_address(5000 + n), "name" + std::to_string(n)};
        });
        done = true;
    });
    int answered = 0;
    int refused = 0;
    while (!done) {
        const Answer answer = exchange(
            *stack, "127.0.0.9", request_text("GET", "/api/ruleset", "", {"Authorization: Bearer " + token}));
        (answer.status == 200 ? answered : refused) += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flood.join();
    std::printf("a valid token during a wrong-password flood: %d answered, %d refused\n", answered, refused);
    EXPECT_GT(answered, 10);
    EXPECT_EQ(refused, 0);
}

TEST_F(Spread, AFreshAdminGetsInBesideALocalUserSprayingOtherNames)
{
    // A new name for every guess, from the admin's address and from others
    // of 127.0.0.0/8.
    std::atomic<bool> stop = false;
    std::thread spray([&] {
        std::atomic<int> next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                while (!stop) {
                    const int n = next++;
                    const std::string source = t < 2 ? "127.0.0.1" : "127.0.1." + std::to_string(n % 250 + 1);
                    sign_in_from(*stack, source, "spray" + std::to_string(n), "wrong guess");
                }
            });
        for (std::thread& thread : threads)
            thread.join();
    });
    // Well into the spray.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double got_in = seconds_to_get_in(*stack, "127.0.0.1", 15);
    stop = true;
    spray.join();
    std::printf("a fresh admin at 127.0.0.1 beside a spray of other names got in after %.1f s\n", got_in);
    EXPECT_GE(got_in, 0) << "the admin never got in";
    EXPECT_LT(got_in, 10);
}

TEST_F(Spread, AFullConnectionTableGivesWayToANewConnection)
{
    // 64 kept-alive connections from two addresses, each having sent one
    // request, fill the table.
    std::vector<Tls> held;
    for (int i = 0; i < 64; ++i) {
        Tls tls = tls_from(*stack, i % 2 == 0 ? "127.0.0.3" : "127.0.0.4");
        if (tls.ssl && tls.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") &&
            read_answer(tls).status == 200)
            held.push_back(std::move(tls));
    }
    ASSERT_EQ(held.size(), 64u);
    int admitted = 0;
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const Answer answer = exchange(*stack, "127.0.0.2", request_text("GET", "/"), 6);
        admitted += answer.status == 200 ? 1 : 0;
        slowest = std::max(slowest, answer.seconds);
    }
    std::printf("new connections into a full table: %d of 5 answered, slowest %.2f s\n", admitted, slowest);
    EXPECT_EQ(admitted, 5);
    EXPECT_LT(slowest, 5);
}

TEST_F(Spread, AnAdminWhoseBrowserSignedInBeforeIsNotHeldBackByGuessesAtTheName)
{
    // Signed in once, waiting out what the tests before left behind.
    Client browser{stack.get(), "device-jar", "", "127.0.0.1"};
    const std::string right = json{{"user", "admin"}, {"password", password}}.dump();
    HttpReply first;
    for (const auto start = Clock::now(); seconds_since(start) < 70;) {
        first = request(*stack, "POST", "/api/session", right, {"Content-Type: application/json"},
                        browser.jar, browser.source);
        if (first.status != 429)
            break;
        std::this_thread::sleep_for(
            std::chrono::seconds(std::max(1, std::atoi(first.header("retry-after").c_str()))));
    }
    ASSERT_EQ(first.status, 200) << first.body;
    // Enough guesses at the name, from everywhere, to hold it back.
    wrong_sign_ins(8, [](int n) { return std::pair{spread_address(9000 + n), "admin"}; });
    const Answer fresh = sign_in_from(*stack, "127.0.0.1", "admin", password);
    EXPECT_EQ(fresh.status, 429) << "guesses at the name from everywhere did not hold it back";

    const auto start = Clock::now();
    HttpReply again;
    while (seconds_since(start) < 10) {
        again = request(*stack, "POST", "/api/session", right, {"Content-Type: application/json"},
                        browser.jar, browser.source);
        if (again.status != 429)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("the browser that had signed in before got in again after %.1f s\n", seconds_since(start));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_LT(seconds_since(start), 5);
}

}  // namespace
}  // namespace fenceloom
