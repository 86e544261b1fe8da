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

// What a started program's standard stream is.
enum class Stream {
    inherited,  // the supervisor's own
    piped,      // a new pipe, whose other end the supervisor keeps
    null,       // /dev/null
};

struct Streams {
    Stream in;
    Stream out;
    Stream err;
};

// A started program and the supervisor's ends of its piped streams.
struct Spawned {
    pid_t pid = -1;
    Fd in_writer;
    Fd out_reader;
    Fd err_reader;
};

// Every start: the streams as chosen, the argument vector, the cut-off of
// descriptors, the signal reset and the spawn itself.
Failure spawn(const std::vector<std::string>& argv, const Streams& streams, Spawned& spawned)
{
    SpawnSetup setup;
    if (auto f = check_rc(setup.attr_rc ? setup.attr_rc : setup.actions_rc))
        return f;
    const Stream choices[] = {streams.in, streams.out, streams.err};
    Pipe pipes[3];
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const bool input = target == STDIN_FILENO;
        if (choices[target] == Stream::piped) {
            if (auto f = open_pipe(pipes[target]))
                return f;
            // dup2 clears close-on-exec on the copy, so of the supervisor's
            // descriptors only the ends named here pass on.
            const Fd& end = input ? pipes[target].read_end : pipes[target].write_end;
            if (auto f = check_rc(posix_spawn_file_actions_adddup2(&setup.actions, end.get(), target)))
                return f;
        } else if (choices[target] == Stream::null) {
            if (auto f = check_rc(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                                   input ? O_RDONLY : O_WRONLY, 0)))
                return f;
        }
    }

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
    pid_t pid = -1;
    if (auto f = check_rc(posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)))
        return f;
    // The program's ends close as `pipes` goes: a write end the supervisor
    // kept would keep its pipe from ever reaching end of file.
    spawned.pid = pid;
    spawned.in_writer = std::move(pipes[STDIN_FILENO].write_end);
    spawned.out_reader = std::move(pipes[STDOUT_FILENO].read_end);
    spawned.err_reader = std::move(pipes[STDERR_FILENO].read_end);
    return std::nullopt;
}

}  // namespace

Failure launch_piped(const std::string& program, PipedProgram& out)
{
    Spawned spawned;
    if (auto f = spawn({program}, {Stream::piped, Stream::piped, Stream::inherited}, spawned))
        return f;
    out.pid = spawned.pid;
    out.stdin_writer = std::move(spawned.in_writer);
    out.stdout_reader = std::move(spawned.out_reader);
    return std::nullopt;
}

Failure run_to_completion(const std::vector<std::string>& argv, bool check_stdout_utf8, StepOutput& out)
{
    Spawned step;
    if (auto f = spawn(argv, {Stream::null, Stream::piped, Stream::piped}, step))
        return f;

    out = StepOutput{};
    Utf8Stream stdout_state;
    Fd* ends[2] = {&step.out_reader, &step.err_reader};
    pollfd fds[2] = {{step.out_reader.get(), POLLIN, 0}, {step.err_reader.get(), POLLIN, 0}};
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
    while (waitpid(step.pid, &status, 0) < 0) {
        if (errno != EINTR)
            return describe_errno(errno);
    }
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return std::nullopt;
}

}  // namespace fenceloom
