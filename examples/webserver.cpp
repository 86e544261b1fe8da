// An example web server for fenceloom, showing the pattern a real one should
// follow: do the few things that need root, take the channel, drop root for
// good, and only then listen.
//
//   PUT /ruleset   body = an nftables ruleset; 200 "OK" once it is live, or
//                  422 with nft's error text when the ruleset was rejected
//   GET /ruleset   the live ruleset file
//
// It listens on 127.0.0.1 only, at connection.port of /etc/fenceloom.

#include "fenceloom_client.h"

#include "io.h"
#include "settings.h"

#include <httplib.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* unprivileged_user = "nobody";

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "webserver: %s\n", what.c_str());
    std::exit(1);
}

std::string errno_text()
{
    return std::strerror(errno);
}

// Gives up root for good: supplementary groups first, then the group, then
// the user, because after setuid nothing else may be changed. The change of
// user also makes the process non-dumpable, so other processes running as
// the same user cannot attach to it and read the channel key. The new
// session comes first: one started by hand would otherwise still have
// root's terminal, which TIOCSTI can push input into.
void drop_root(const char* user)
{
    if (setsid() < 0)
        die("setsid: " + errno_text());
    errno = 0;
    const passwd* pw = getpwnam(user);
    if (!pw)
        die(std::string("no user ") + user + (errno ? ": " + errno_text() : ""));
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (setgroups(0, nullptr) != 0)
        die("setgroups: " + errno_text());
    if (setgid(gid) != 0)
        die("setgid: " + errno_text());
    if (setuid(uid) != 0)
        die("setuid: " + errno_text());
    if (setuid(0) == 0)
        die("root could be regained after dropping it");
}

struct Server {
    httplib::Server http;
    fenceloom::Channel channel;
    Fd candidate;  // opened as root; the only file this process may write
    std::string live_path;
    std::mutex installing;  // one candidate and one request on the channel at a time
};

void put_ruleset(Server& server, const httplib::Request& request, httplib::Response& reply)
{
    std::lock_guard lock(server.installing);
    const int fd = server.candidate.get();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        reply.status = 500;
        reply.set_content("emptying the candidate file: " + errno_text() + "\n", "text/plain");
        return;
    }
    if (Failure f = write_all(fd, request.body)) {
        reply.status = 500;
        reply.set_content("writing the candidate file: " + *f + "\n", "text/plain");
        return;
    }
    std::string response;
    if (fenceloom::Failure f = fenceloom::request_install(server.channel, response)) {
        reply.status = 503;
        reply.set_content("fenceloom is not available: " + *f + "\n", "text/plain");
        return;
    }
    reply.status = response == "OK" ? 200 : 422;
    reply.set_content(response, "text/plain");
}

void get_ruleset(const Server& server, httplib::Response& reply)
{
    std::ifstream live(server.live_path, std::ios::binary);
    std::ostringstream text;
    text << live.rdbuf();
    if (!live) {
        reply.status = 500;
        reply.set_content("cannot read " + server.live_path + "\n", "text/plain");
        return;
    }
    reply.set_content(text.str(), "text/plain");
}

// A service manager stops the service by sending SIGTERM to the supervisor
// and then to us. SIGTERM is blocked in every thread and taken here, so the
// server can finish the request in hand before it says farewell.
void stop_on_sigterm(httplib::Server& http, const sigset_t& term, std::atomic<bool>& terminated)
{
    int signal = 0;
    if (const int err = sigwait(&term, &signal); err != 0)
        die(std::string("sigwait: ") + std::strerror(err));
    terminated = true;
    http.stop();
}

// The supervisor never signals its web server; the end of the channel is
// the only sign that it has gone, and then there is nothing left to serve.
// Asking poll for no events still reports the hang-up, and leaves the
// responses on the same descriptor to the channel.
void stop_when_supervisor_leaves(httplib::Server& http)
{
    pollfd watch = {STDIN_FILENO, 0, 0};
    while (poll(&watch, 1, -1) < 0) {
        if (errno != EINTR)
            die("poll: " + errno_text());
    }
    std::fprintf(stderr, "webserver: the supervisor closed the channel; stopping\n");
    http.stop();
}

}  // namespace

int main()
{
    sigset_t term;
    if (sigemptyset(&term) != 0 || sigaddset(&term, SIGTERM) != 0)
        die("sigset: " + errno_text());
    if (const int err = pthread_sigmask(SIG_BLOCK, &term, nullptr); err != 0)
        die(std::string("pthread_sigmask: ") + std::strerror(err));

    const Settings settings = get_settings();
    Server server;
    server.live_path = settings.files.conf;

    // Everything that needs root happens before the handshake, so a failure
    // here shows up as a web server that failed to initialise.
    if (!server.http.bind_to_port("127.0.0.1", settings.connection.port))
        die("cannot listen on 127.0.0.1:" + std::to_string(settings.connection.port));
    server.candidate =
        Fd(open(settings.files.test.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (server.candidate.get() < 0)
        die("opening the candidate file " + settings.files.test + ": " + errno_text());

    if (fenceloom::Failure f = fenceloom::open_channel(STDIN_FILENO, STDOUT_FILENO, server.channel))
        die("channel: " + *f);
    drop_root(unprivileged_user);
    std::fprintf(stderr, "webserver: serving 127.0.0.1:%u as %s; candidate %s, live %s\n",
                 settings.connection.port, unprivileged_user, settings.files.test.c_str(),
                 settings.files.conf.c_str());

    server.http.Put("/ruleset", [&server](const httplib::Request& request, httplib::Response& reply) {
        put_ruleset(server, request, reply);
    });
    server.http.Get("/ruleset", [&server](const httplib::Request&, httplib::Response& reply) {
        get_ruleset(server, reply);
    });
    std::atomic<bool> terminated = false;
    std::thread(stop_on_sigterm, std::ref(server.http), std::cref(term), std::ref(terminated)).detach();
    std::thread(stop_when_supervisor_leaves, std::ref(server.http)).detach();
    if (!server.http.listen_after_bind())
        die("serving HTTP failed");
    // Requests in progress have been answered by now.
    if (terminated) {
        std::fprintf(stderr, "webserver: SIGTERM; saying farewell to the supervisor\n");
        if (fenceloom::Failure f = fenceloom::send_farewell(server.channel))
            die("farewell: " + *f);
    }
    // Not a return: the detached threads still refer to the server, which
    // must not be destroyed under them.
    std::exit(0);
}
