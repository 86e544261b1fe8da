// SPDX-License-Identifier: GPL-3.0-or-later
#include "process.h"

#include "io.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fenceloom {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int attr_rc;
    int actions_rc;

    SpawnSetup() : attr_rc(posix_spawnattr_init(&attr)), actions_rc(posix_spawn_file_actions_init(&actions))
    {
    }
    ~SpawnSetup()
    {
        if (attr_rc == 0)
            posix_spawnattr_destroy(&attr);
        if (actions_rc == 0)
            posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Fails with the first nonzero posix_spawn* result code.
Failure check_rc(int rc)
{
    if (rc != 0)
        return describe_errno(rc);
    return std::nullopt;
}

// Makes `fd` the program's descriptor `target`. dup2 clears close-on-exec on
// the copy, so of the supervisor's descriptors only the ends named here pass
// on.
Failure plumb(SpawnSetup& setup, const Fd& fd, int target)
{
    return check_rc(posix_spawn_file_actions_adddup2(&setup.actions, fd.get(), target));
}

// The common part of every start: the argument vector, the cut-off of
// descriptors, the signal reset and the spawn itself. `setup.actions`
// already holds the stream plumbing.
Failure spawn(const std::vector<std::string>& argv, SpawnSetup& setup, pid_t& pid)
{
    // A C string ends at its first NUL, so such a name or argument would
    // silently run something other than what was configured.
    for (const std::string& arg : argv)
        if (arg.find('\0') != std::string::npos)
            return "program name or argument holds a NUL byte: " + describe_errno(EINVAL);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Close-on-exec covers the supervisor's own descriptors; this also keeps
    // out any the supervisor itself inherited without the flag, which a
    // program that later drops root could still read through.
    if (auto f = check_rc(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)))
        return f;

    // The supervisor ignores SIGPIPE, and an ignored disposition survives
    // exec; the program must get the default back.
    sigset_t reset;
    if (sigemptyset(&reset) != 0 || sigaddset(&reset, SIGPIPE) != 0)
        return describe_errno(errno);
    if (auto f = check_rc(posix_spawnattr_setsigdefault(&setup.attr, &reset)))
        return f;
    if (auto f = check_rc(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF)))
        return f;

    // glibc reports a failed exec through this result, so a missing program
    // is known here and not only when its pipes stay silent.
    return check_rc(posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ));
}

}  // namespace

Failure launch_piped(const std::string& program, PipedProgram& out)
{
    SpawnSetup setup;
    Pipe in;
    Pipe outp;
    if (auto f = check_rc(setup.attr_rc ? setup.attr_rc : setup.actions_rc))
        return f;
    if (auto f = open_pipe(in))
        return f;
    if (auto f = open_pipe(outp))
        return f;
    if (auto f = plumb(setup, in.read_end, STDIN_FILENO))
        return f;
    if (auto f = plumb(setup, outp.write_end, STDOUT_FILENO))
        return f;
    pid_t pid = -1;
    if (auto f = spawn({program}, setup, pid))
        return f;
    out.pid = pid;
    out.stdin_writer = std::move(in.write_end);
    out.stdout_reader = std::move(outp.read_end);
    return std::nullopt;
}

Failure run_to_completion(const std::vector<std::string>& argv, bool check_stdout_utf8, StepOutput& out)
{
    SpawnSetup setup;
    Pipe outp;
    Pipe errp;
    if (auto f = check_rc(setup.attr_rc ? setup.attr_rc : setup.actions_rc))
        return f;
    if (auto f = open_pipe(outp))
        return f;
    if (auto f = open_pipe(errp))
        return f;
    auto& actions = setup.actions;
    if (auto f = check_rc(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)))
        return f;
    if (auto f = plumb(setup, outp.write_end, STDOUT_FILENO))
        return f;
    if (auto f = plumb(setup, errp.write_end, STDERR_FILENO))
        return f;
    pid_t pid = -1;
    if (auto f = spawn(argv, setup, pid))
        return f;
    // Our copies of the write ends must go, or the pipes never reach end of
    // file.
    outp.write_end.reset();
    errp.write_end.reset();

    out = StepOutput{};
    Utf8Stream stdout_state;
    Fd* ends[2] = {&outp.read_end, &errp.read_end};
    pollfd fds[2] = {{outp.read_end.get(), POLLIN, 0}, {errp.read_end.get(), POLLIN, 0}};
    char chunk[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return describe_errno(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read_some(fds[i].fd, chunk, sizeof chunk);
            if (n < 0)
                return describe_errno(errno);
            if (n == 0) {
                ends[i]->reset();
                fds[i].fd = -1;
                continue;
            }
            std::string_view piece(chunk, static_cast<std::size_t>(n));
            if (i == 1)
                out.stderr_text.append(piece);
            else if (check_stdout_utf8)
                utf8_feed(stdout_state, piece);
        }
    }
    out.stdout_utf8 = !check_stdout_utf8 || utf8_finish(stdout_state);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return describe_errno(errno);
    }
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return std::nullopt;
}

}  // namespace fenceloom
