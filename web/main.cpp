// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-web: the firewall's web page and JSON API over HTTPS. Started
// by the supervisor as its web server: it prepares what needs root, takes
// the channel, drops root for good and serves; rulesets reach the live
// firewall only through the supervisor.

#include "accounts.h"
#include "apply.h"
#include "fd.h"
#include "journal.h"
#include "password.h"
#include "privileges.h"
#include "routes.h"
#include "server.h"
#include "session_api.h"
#include "state_layout.h"
#include "web_app.h"
#include "web_settings.h"

#include "fenceloom_client.h"
#include "protocol.h"
#include "settings.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fenceloom {

namespace {

constexpr const char* settings_path = "/etc/fenceloom";

// Before the handshake this is a web server that failed to initialise, and
// the supervisor says so; after it, the supervisor meets the end of the
// channel.
[[noreturn]] void stop(const std::string& why)
{
    give_up(why);
}

// SIGTERM is taken by one thread with sigwait, so the others never see it;
// a peer that closes its connection must not end the process with SIGPIPE.
sigset_t block_signals()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (const int err = pthread_sigmask(SIG_BLOCK, &term, nullptr); err != 0)
        stop("pthread_sigmask: " + describe_errno(err));
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        stop("ignoring SIGPIPE: " + describe_errno(errno));
    return term;
}

// The supervisor writes the key line and the IV line before it reads an
// answer. Nothing is judged until both are in the pipe: a web server that
// gave up sooner would fail the supervisor's write, and the same bad
// setting would end the service in two ways. The lines stay in the pipe
// for the channel to read; an end of the pipe is the channel's to report.
void wait_for_handshake_lines()
{
    constexpr int both_lines = 2 * static_cast<int>(std::tuple_size_v<KeyLine>);
    const Fd watch(epoll_create1(EPOLL_CLOEXEC));
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLET;
    if (watch.get() < 0 || epoll_ctl(watch.get(), EPOLL_CTL_ADD, STDIN_FILENO, &wanted) != 0)
        return;
    for (;;) {
        int queued = 0;
        if (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued >= both_lines)
            return;
        // Each write wakes the wait; the timeout only guards a kernel that
        // would wake it on the first byte alone.
        epoll_event got{};
        const int woken = epoll_wait(watch.get(), &got, 1, 100);
        if ((woken < 0 && errno != EINTR) || (woken > 0 && (got.events & (EPOLLHUP | EPOLLERR)) != 0))
            return;
    }
}

// The four standard tables exactly as the supervisor reads them, so both
// agree on every path; the reasons are logged since the supervisor keeps
// quiet about them.
Settings read_settings(WebSettings& web)
{
    AllSettings all = read_all_settings(settings_path);
    for (const std::string& reason : all.check.reasons)
        log_warning(std::string(settings_path) + " refused, running on the defaults: " + reason);
    if (all.web_refused)
        stop(*all.web_refused);
    web = all.web;
    return all.check.settings;
}

// On SIGTERM the pending apply is rolled back at once, while the supervisor
// still serves, and the server stops beside it: no client can hold the
// rollback back. `stopped` then keeps every other install out until the
// process ends.
void stop_on_sigterm(fenceloom::Server& server, fenceloom::Applier& applier, const sigset_t& term,
                     std::atomic<bool>& terminated, std::promise<fenceloom::Stopped>& stopped)
{
    int signal = 0;
    if (const int err = sigwait(&term, &signal); err != 0)
        stop("sigwait: " + describe_errno(err));
    terminated = true;
    fenceloom::stop_server(server);
    stopped.set_value(stop_applying(applier, true));
}

// The name the main thread takes once nothing more will go to the
// supervisor but farewells. The unit's stop step, as root, waits for it in
// /proc before the supervisor is told to stop, so that the supervisor
// serves the rollback first; only this process can set its own name.
constexpr const char* done_name = "fenceloom-done";

// Said until the supervisor hangs up: it acts on its SIGTERM only after
// the next request line, and under systemd that signal follows the name
// above, so a farewell sent before it would go unheeded. A supervisor that
// is never told to stop meets the end of the channel after a few seconds.
void say_farewell(fenceloom::Applier& applier, bool rolled_back)
{
    constexpr int farewell_ms = 100;
    constexpr int farewells = 30;
    for (int said = 0; said < farewells; ++said) {
        if (fenceloom::Failure f = fenceloom::send_farewell(applier.channel)) {
            // After a rollback the supervisor, stopping too, may have ended
            // with that request as its last one.
            if (said == 0 && !rolled_back)
                stop("farewell: " + *f);
            return;
        }
        pollfd hang_up = {STDIN_FILENO, 0, 0};
        if (poll(&hang_up, 1, farewell_ms) > 0)
            return;
    }
}

// The supervisor never signals us; the end of its pipe is the only sign
// that it has gone. Polling for no events still reports the hang-up and
// leaves the responses on that descriptor to the channel.
void stop_when_supervisor_leaves(fenceloom::Server& server, fenceloom::Applier& applier)
{
    pollfd watch = {STDIN_FILENO, 0, 0};
    while (poll(&watch, 1, -1) < 0) {
        if (errno != EINTR)
            stop("poll: " + describe_errno(errno));
    }
    applier.supervisor_gone = true;
    log_info("the supervisor closed the channel; stopping");
    fenceloom::stop_server(server);
}

// Hashes of an earlier version still verify, but only fenceloom-user, as
// root, can replace them: the web server may not write the accounts file.
void warn_of_earlier_hashes(const std::string& path)
{
    std::vector<Account> accounts;
    // An unreadable file is reported at each sign-in.
    if (read_accounts(path, accounts))
        return;
    for (const Account& account : accounts)
        if (needs_rehash(account.hash))
            log_warning("the account " + account.name +
                        " has a PBKDF2 hash of an earlier version; 'fenceloom-user passwd " + account.name +
                        "' replaces it with yescrypt");
}

}  // namespace

}  // namespace fenceloom

int main()
{
    using namespace fenceloom;

    // glibc would give each thread that allocates an arena of its own, and
    // memory would step up each time a worker first handles a request; the
    // requests are few and short, so one arena costs nothing in speed.
    mallopt(M_ARENA_MAX, 1);
    const sigset_t term = block_signals();
    wait_for_handshake_lines();

    fenceloom::WebApp app;
    app.settings = read_settings(app.web);
    app.host = fenceloom::host_name();
    const Settings& settings = app.settings;

    // Everything that needs root, before the handshake: a failure here is
    // reported by the supervisor as a web server that failed to initialise.
    WebUser user;
    if (Failure f = find_web_user(app.web.user, user))
        stop(*f);
    fenceloom::Server server;
    if (Failure f = fenceloom::open_server(settings, app.web, server))
        stop(*f);
    if (Failure f = prepare_savepath(settings.paths.savepath, user))
        stop(*f);
    if (Failure f = create_candidate(settings.files.test, user, app.applier.candidate))
        stop(*f);
    if (Failure f = open_kernel_watch(settings.files.test, app.kernel))
        stop(*f);

    if (fenceloom::Failure f = fenceloom::open_channel(STDIN_FILENO, STDOUT_FILENO, app.applier.channel))
        stop("channel: " + *f);
    if (Failure f = drop_root(user))
        stop(*f);
    Enforced enforced;
    if (Failure f = confine_web_server(settings, enforced, app.web.include_dirs))
        stop(*f);
    if (!enforced.files)
        log_warning(
            "this kernel offers no Landlock; running without the file-system and network confinement");
    else if (!enforced.tcp_connect)
        log_warning("this kernel's Landlock (version " + std::to_string(enforced.abi) +
                    ") cannot refuse outgoing TCP connections; running without that part of the confinement");
    // SQLite puts its temporary files (large sorts, statement journals) in
    // the first writable one of $SQLITE_TMPDIR, $TMPDIR, /var/tmp, /usr/tmp
    // and /tmp; after the confinement only the state directory is writable.
    if (setenv("SQLITE_TMPDIR", state_directory(settings.paths.savepath).c_str(), 1) != 0)
        stop("setenv: " + describe_errno(errno));

    // State files are read only now: root never parses what the web user wrote.
    fenceloom::Applier& applier = app.applier;
    applier.live_path = settings.files.conf;
    applier.candidate_path = settings.files.test;
    applier.include_dirs = app.web.include_dirs;
    applier.confirm_seconds = app.web.confirm_seconds;
    // Every install may have removed or added tables: the listing step is
    // asked to look at the kernel again.
    applier.installed = [&app] { ask_for_listing(app.kernel, true); };
    if (Failure f = open_records(applier.records, state_directory(settings.paths.savepath),
                                 static_cast<std::size_t>(app.web.history_keep)))
        stop(*f);
    roll_back_leftover(applier);
    app.sessions.idle = std::chrono::seconds(app.web.session_idle_seconds);
    app.sessions.max_age = std::chrono::seconds(app.web.session_max_seconds);
    // Made on first use, which would make the first unknown name slower
    // than a wrong password, and so tell that it is unknown.
    (void)decoy_hash();
    warn_of_earlier_hashes(accounts_path(settings));

    std::atomic<bool> terminated = false;
    std::promise<fenceloom::Stopped> stopped_by_sigterm;
    std::thread(stop_on_sigterm, std::ref(server), std::ref(applier), std::cref(term), std::ref(terminated),
                std::ref(stopped_by_sigterm))
        .detach();
    std::thread(stop_when_supervisor_leaves, std::ref(server), std::ref(applier)).detach();
    std::thread(fenceloom::run_rollback_timer, std::ref(applier)).detach();
    log_info("serving https://" + app.web.listen + ":" + std::to_string(settings.connection.port) + "/ as " +
             user.name);
    fenceloom::serve(
        server, app.client_log,
        [&app](const fenceloom::HttpRequest& request) { return fenceloom::dispatch(app, request); },
        [&app](const fenceloom::HttpRequest& head) { return fenceloom::judge_head(app, head); });

    // A rollback under way finishes before the farewell, an apply still
    // pending is rolled back on a SIGTERM (a SIGKILL leaves it to the next
    // start), and no install starts after that.
    const fenceloom::Stopped stopped =
        terminated ? stopped_by_sigterm.get_future().get() : stop_applying(applier, false);
    if (terminated) {
        prctl(PR_SET_NAME, done_name);
        if (!applier.supervisor_gone) {
            log_info("SIGTERM; saying farewell to the supervisor");
            say_farewell(applier, stopped.rolled_back);
        }
    }
    // Not a return, nor exit(): detached threads still use the server and
    // the state, which static destructors and library clean-ups would tear
    // down under them. Everything that must last is on disk already, and
    // the log is written without buffers.
    _exit(0);
}
