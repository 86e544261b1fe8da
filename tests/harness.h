// SPDX-License-Identifier: GPL-3.0-or-later
// Process-level test support: runs the real supervisor binary in a private
// mount and network namespace with the test's settings file at
// /etc/fenceloom, and lets the test speak for the web server through the
// stand-in peer program.
#pragma once

#include "fd.h"
#include "settings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fenceloom {

// A private temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
// Writes an executable /bin/sh script with `body` after the #! line.
std::string write_script(const TempDir& dir, std::string_view name, std::string_view body);

// The entries of one section of a manual page's source: for each .TP, the
// lines after it up to the next .TP or section heading, its tag first.
std::vector<std::vector<std::string>> manual_entries(const std::string& page, std::string_view section);

// Text as one word of a /bin/sh command line, whatever it holds.
std::string shell_quote(std::string_view text);

// One line from `fd` with its line feed, read a byte at a time so that
// nothing after it is taken; what came before the end when there is none.
std::string read_one_line(const Fd& fd);

// Text as one argument of a roff macro: backslash, hyphen and double quote
// escaped, and the whole in quotes when it holds a space.
std::string roff_argument(std::string_view text);

// Where the stand-in peer lives; its path goes into files.webserver.
std::string peer_program();

struct RunOptions {
    // Placed at /etc/fenceloom inside the namespace; no file when empty.
    std::optional<std::string> settings;
    // Shell commands run inside the namespace just before the supervisor.
    std::string before_exec;
    // Put in front of the binary on the exec line, e.g. "valgrind -q".
    std::string exec_prefix;
    // Redirections on the exec line, e.g. "2>&-" to start it with stderr closed.
    std::string redirections;
    // Extra "NAME=value" entries for the environment.
    std::vector<std::string> environment;
};

struct Supervisor {
    pid_t pid = -1;
    std::string stdout_path;  // the supervisor's own standard output
    std::string stderr_path;  // shared by the supervisor and the web server
    Fd listener;              // where the peer checks in
    int status = -1;          // wait status, once it has ended
};

struct Peer {
    pid_t pid = -1;
    Fd to_supervisor;    // the peer's standard output
    Fd from_supervisor;  // the peer's standard input
    Fd control;          // closing it lets the peer exit
    std::string stderr_target;
    std::string inherited_fds;     // open when it started, e.g. "0 1 2"
    bool sigpipe_ignored = false;  // when it started
    std::string pending;           // bytes read past the last line
};

Supervisor start_supervisor(const TempDir& dir, const RunOptions& options);

// Options that only place `settings` (or no file at all).
RunOptions with_settings(std::optional<std::string> settings);

// Waits up to `seconds` for the peer to check in; a peer that does not
// check in is a test failure (reported through an empty Peer).
Peer accept_peer(Supervisor& supervisor, int seconds = 20);

// Waits up to `seconds` for the supervisor to end and returns its exit
// status, or -1 if it ended by a signal or had to be killed.
int wait_exit(Supervisor& supervisor, int seconds = 60);
std::string supervisor_stderr(const Supervisor& supervisor);
std::string supervisor_stdout(const Supervisor& supervisor);

// True once the SIGTERM handler is in place, seen through /proc.
bool catches_sigterm(pid_t pid);
void wait_until_catching_sigterm(pid_t pid);
bool process_running(pid_t pid);
// Waits until the supervisor sits in read(2) on its reader: only then has
// it checked term_flag for the request it is waiting for.
void wait_until_reading(pid_t pid);

// AddressSanitizer replaces mlock with a call that locks nothing, so a
// sanitized build cannot show a locked page.
#ifdef FENCELOOM_SANITIZED
inline constexpr bool mlock_locks = false;
#else
inline constexpr bool mlock_locks = true;
#endif

// One mapping of a process, from /proc/PID/smaps.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string name;   // the path or [heap], [stack]; empty when anonymous
    std::string flags;  // VmFlags: two-letter codes, "dd" for no dump, "lo" for locked
    bool has_flag(std::string_view code) const;
};
std::vector<Mapping> memory_map(pid_t pid);

// Web-server side of the pipe protocol.
void peer_write(Peer& peer, std::string_view bytes);
// True when the SigIgn or SigCgt mask in /proc/PID/status holds `signal`.
bool signal_in_mask(std::string_view hex_mask, int signal);
bool ignores_sigpipe(pid_t pid);

// Reads exactly `count` bytes (or fewer at end of stream).
std::string peer_read_exact(Peer& peer, std::size_t count);
// Reads one line including its "\n"; what came before end of stream if none.
std::string peer_read_line(Peer& peer);

struct KeyLines {
    std::string key_line;
    std::string iv_line;
};
KeyLines read_key_lines(Peer& peer);
// Reads the key lines and answers "OK\n".
KeyLines handshake(Peer& peer);

// A request line for `plaintext`: AES-256-CBC under the key and the first
// 16 bytes of the IV value, PKCS#7 padding, lowercase hex and "\n".
std::string request_line(const KeyLines& keys, std::string_view plaintext);

std::string decode_hex(std::string_view hex);

// Runs a shell command line; its standard output and standard error
// together, and its exit status (-1 when it did not exit).
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);

// A command run inside the supervisor's network namespace.
CommandResult in_namespace_of(pid_t pid, const std::string& command);

// A supervisor past the handshake, with the peer as its web server. The
// check and reload steps are scripts that log their names to dir/log; the
// copy step is the real cp, from dir/candidate to dir/live.
struct Served {
    TempDir dir;
    Settings settings;
    Supervisor sup;
    Peer peer;
    KeyLines keys;
};
void serve(Served& s, const std::function<void(Settings&)>& adjust = {}, RunOptions options = {});

// Ends a served run the only way it ends normally: SIGTERM, then one more
// request, which the loop handles before it looks at the flag. Expects exit
// status 0.
void stop_serving(Served& s);

}  // namespace fenceloom
