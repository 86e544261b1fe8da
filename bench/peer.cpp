// SPDX-License-Identifier: GPL-3.0-or-later
// The web server for run.sh. Started by the supervisor with no arguments; its
// standard input and output are the supervisor's channel. It takes the key
// and IV lines, answers the handshake, sends FENCELOOM_BENCH_INSTALLS install
// requests one after another, each waiting for its "OK" response, and writes
// its timings, the supervisor's own CPU time, how often it blocked and
// its peak memory to FENCELOOM_BENCH_OUT. Then it lets the supervisor go the ordinary way:
// SIGTERM and one more request.

#include "fenceloom_client.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fenceloom_bench_peer: %s\n", what.c_str());
    std::exit(1);
}

const char* required_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        fail(std::string(name) + " is not set");
    return value;
}

}  // namespace

int main()
{
    const long long exec_to_main_ns = ns_since_exec();
    const long installs = std::strtol(required_env("FENCELOOM_BENCH_INSTALLS"), nullptr, 10);
    const char* out_path = required_env("FENCELOOM_BENCH_OUT");

    // The stamp falls after the handshake line is written too, a write of
    // three bytes into an empty pipe.
    fenceloom::Channel channel;
    if (fenceloom::Failure f = fenceloom::open_channel(STDIN_FILENO, STDOUT_FILENO, channel))
        fail("opening the channel: " + *f);
    const long long exec_to_key_lines_ns = ns_since_exec();

    std::string response;
    const long long start = monotonic_ns();
    const long long cpu_start = cpu_ns(getppid());
    const long blocked_start = blocked_count(getppid());
    for (long i = 0; i < installs; ++i) {
        if (fenceloom::Failure f = fenceloom::request_install(channel, response))
            fail("install " + std::to_string(i) + ": " + *f);
        if (response != "OK")
            fail("install " + std::to_string(i) + " answered " + response);
    }
    const long long elapsed = monotonic_ns() - start;
    const long long cpu = cpu_ns(getppid()) - cpu_start;
    const long blocked = blocked_count(getppid()) - blocked_start;
    const long supervisor_peak_rss_kib = peak_rss_kib(getppid());

    // Written before the supervisor is let go: run.sh reads it as soon as
    // the supervisor has exited.
    std::FILE* out = std::fopen(out_path, "w");
    if (out == nullptr)
        fail(std::string("cannot open ") + out_path);
    std::fprintf(out,
                 "ns_per_install=%lld\ncpu_ns_per_install=%lld\nblocked_per_install=%.2f\n"
                 "exec_to_peer_main_ns=%lld\nexec_to_key_lines_ns=%lld\npeak_rss_kib=%ld\n",
                 installs > 0 ? elapsed / installs : 0, installs > 0 ? cpu / installs : 0,
                 installs > 0 ? static_cast<double>(blocked) / static_cast<double>(installs) : 0.0,
                 exec_to_main_ns, exec_to_key_lines_ns, supervisor_peak_rss_kib);
    if (std::fclose(out) != 0)
        fail(std::string("cannot write ") + out_path);

    // The supervisor acts on SIGTERM only after the next request line, and
    // a command other than install is not answered, so the farewell ends the
    // run with the release and exit status 0. End of our standard input
    // tells us it has gone.
    if (kill(getppid(), SIGTERM) != 0)
        fail("cannot signal the supervisor");
    if (fenceloom::Failure f = fenceloom::send_farewell(channel))
        fail("saying farewell: " + *f);
    if (!fenceloom::read_response(channel, response))
        fail("unexpected answer to the farewell: " + response);
    return 0;
}
