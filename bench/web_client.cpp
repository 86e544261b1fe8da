// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTPS side of web_run.sh: a client of fenceloom-web's JSON API that
// times applies, repeats sign-ins, or holds many TLS connections open, and
// reads the web server's memory from /proc as it goes. Prints key=value
// lines.
//
//   fenceloom_web_client apply   N RULESET_FILE WEB_PID
//   fenceloom_web_client signins N WEB_PID
//   fenceloom_web_client hold    N WEB_PID
//
// The server is https://127.0.0.1:$PORT/ (default 1969), its certificate
// $CERT, the account $USER_NAME with the password $PASSWORD. With
// $WINDOWS_OUT set, apply writes there the start and end of each apply
// request, Unix seconds to the microsecond, one line each, so that system
// calls traced with their times can be told apart from the confirmations'.

#include "bench_clock.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fenceloom_web_client: %s\n", what.c_str());
    std::exit(1);
}

std::string env(const char* name, const char* fallback = nullptr)
{
    const char* value = std::getenv(name);
    if (value == nullptr && fallback == nullptr)
        fail(std::string(name) + " is not set");
    return value ? value : fallback;
}

std::unique_ptr<httplib::SSLClient> connect()
{
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", std::stoi(env("PORT", "1969")));
    client->set_ca_cert_path(env("CERT").c_str());
    client->enable_server_certificate_verification(true);
    client->set_keep_alive(true);
    // As browsers do: without it a request's header and body segments can
    // wait out the server's delayed acknowledgement.
    client->set_tcp_nodelay(true);
    client->set_read_timeout(60, 0);
    return client;
}

struct Session {
    std::string cookie;  // "__Host-fenceloom=..."
    std::string csrf;
};

httplib::Headers with_session(const Session& s)
{
    return {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}};
}

nlohmann::json expect(const httplib::Result& result, int status, const std::string& what)
{
    if (!result)
        fail(what + ": " + httplib::to_string(result.error()));
    if (result->status != status)
        fail(what + ": status " + std::to_string(result->status) + " " + result->body);
    return nlohmann::json::parse(result->body);
}

Session sign_in(httplib::SSLClient& client)
{
    const nlohmann::json body = {{"user", env("USER_NAME")}, {"password", env("PASSWORD")}};
    auto result = client.Post("/api/session", body.dump(), "application/json");
    const nlohmann::json reply = expect(result, 200, "sign-in");
    // The session's cookie comes after the device's.
    std::string cookie;
    for (std::size_t i = 0; i < result->get_header_value_count("Set-Cookie"); ++i) {
        const std::string field = result->get_header_value("Set-Cookie", i);
        if (field.starts_with("__Host-fenceloom="))
            cookie = field.substr(0, field.find(';'));
    }
    return {cookie, reply.at("csrf").get<std::string>()};
}

void sign_out(httplib::SSLClient& client, const Session& s)
{
    expect(client.Delete("/api/session", with_session(s)), 200, "sign-out");
}

long rss_kib(pid_t pid)
{
    return status_field(pid, "VmRSS: %ld kB");
}

void print_memory(const char* prefix, pid_t pid)
{
    std::printf("%s_rss_kib=%ld\n%s_hwm_kib=%ld\n", prefix, rss_kib(pid), prefix, peak_rss_kib(pid));
}

// VmRSS every tenth of the run, as one line: flat memory shows as a flat row.
struct Samples {
    long every;
    std::vector<long> kib;
};

void sample(Samples& samples, long i, pid_t pid)
{
    if (samples.every > 0 && (i + 1) % samples.every == 0)
        samples.kib.push_back(rss_kib(pid));
}

void print_samples(const char* name, const Samples& samples)
{
    std::printf("%s=", name);
    for (std::size_t i = 0; i < samples.kib.size(); ++i)
        std::printf("%s%ld", i ? " " : "", samples.kib[i]);
    std::printf("\n");
}

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double unix_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run_applies(long n, const std::string& ruleset_path, pid_t web)
{
    std::FILE* windows = std::getenv("WINDOWS_OUT") ? std::fopen(std::getenv("WINDOWS_OUT"), "w") : nullptr;
    std::ifstream in(ruleset_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string body = nlohmann::json{{"text", text}}.dump();
    auto client = connect();
    const Session session = sign_in(*client);
    print_memory("before_applies", web);
    Samples samples{n / 10, {}};
    std::vector<long long> times;
    long long total = 0;
    for (long i = 0; i < n; ++i) {
        const double window_start = unix_seconds();
        const long long start = monotonic_ns();
        auto result = client->Post("/api/apply", with_session(session), body, "application/json");
        const long long took = monotonic_ns() - start;
        if (windows)
            std::fprintf(windows, "%.6f %.6f\n", window_start, unix_seconds());
        const nlohmann::json reply = expect(result, 200, "apply " + std::to_string(i));
        times.push_back(took);
        total += took;
        // Confirmed at once, outside the timing, so that the next apply is
        // not refused as waiting for confirmation.
        const nlohmann::json confirm = {{"id", reply.at("id")}};
        expect(client->Post("/api/confirm", with_session(session), confirm.dump(), "application/json"), 200,
               "confirm " + std::to_string(i));
        sample(samples, i, web);
    }
    sign_out(*client, session);
    if (windows)
        std::fclose(windows);
    std::printf("ns_per_apply=%lld\nmedian_ns_per_apply=%lld\n", n ? total / n : 0, median(times));
    print_samples("apply_rss_kib_samples", samples);
    print_memory("after_applies", web);
    return 0;
}

int run_signins(long n, pid_t web)
{
    auto client = connect();
    print_memory("before_signins", web);
    Samples samples{n / 10, {}};
    const long long start = monotonic_ns();
    for (long i = 0; i < n; ++i) {
        sign_out(*client, sign_in(*client));
        sample(samples, i, web);
    }
    std::printf("ns_per_signin=%lld\n", n ? (monotonic_ns() - start) / n : 0);
    print_samples("signin_rss_kib_samples", samples);
    print_memory("after_signins", web);
    return 0;
}

// N clients, each with its own TLS connection that has carried one request
// and stays open; memory is read while all of them are held.
int run_hold(long n, pid_t web)
{
    print_memory("before_hold", web);
    std::mutex lock;
    std::condition_variable changed;
    long connected = 0;
    bool release = false;
    std::vector<std::thread> clients;
    for (long i = 0; i < n; ++i) {
        clients.emplace_back([&] {
            auto client = connect();
            auto result = client->Get("/api/session");
            std::unique_lock<std::mutex> held(lock);
            if (result && result->status == 401)
                ++connected;
            changed.notify_all();
            changed.wait(held, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait_for(held, std::chrono::seconds(30), [&] { return connected == n; });
    }
    // The server's threads settle after their first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("held_connections=%ld\n", connected);
    print_memory("holding", web);
    {
        std::lock_guard<std::mutex> held(lock);
        release = true;
    }
    changed.notify_all();
    for (auto& t : clients)
        t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A connection the server refuses is a failed request to report, not a
    // signal that ends the run.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "apply")
        return run_applies(std::stol(args[1]), args[2], std::stoi(args[3]));
    if (args.size() == 3 && args[0] == "signins")
        return run_signins(std::stol(args[1]), std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "hold")
        return run_hold(std::stol(args[1]), std::stoi(args[2]));
    fail("usage: fenceloom_web_client apply N RULESET WEB_PID | signins N WEB_PID | hold N WEB_PID");
}
