// SPDX-License-Identifier: GPL-3.0-or-later
#include "harness.h"

#include "hex.h"
#include "io.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the supervisor binary under unshare with a private /etc and plays the web server's side
// of its pipes from inside the test. start_supervisor listens on a Unix socket in the test's
// temporary directory before it spawns anything; the peer program connects there and hands over
// its own descriptors, which accept_peer stores in a Peer. From then on peer_write and the
// peer_read functions talk to the supervisor directly, with bytes read too far kept in
// Peer::pending. The key lines have to be read before request_line can encrypt anything. Several
// other helpers poll /proc to learn what state a process has reached.
extern char** environ;

namespace fenceloom {

namespace {

// A supervisor that stops reading must fail a test, not kill the test
// binary.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
    // real name only after the call.
    std::string pattern = std::filesystem::temp_directory_path() / "fenceloom-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    // With an error_code, remove_all reports a failure there instead of throwing, which from a
    // destructor would end the test binary.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, std::string_view content, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails late still shows in the stream state
    // tested next. chmod then sets the exact mode, whatever the umask took away.
    out.close();
    if (!out || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

// Between single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', still one word.
std::string shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_one_line(const Fd& fd)
{
    std::string line;
    char c = 0;
    // Any result other than one byte ends the loop, and the line so far is returned, possibly
    // empty.
    while (read_some(fd.get(), &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

// A file that cannot be opened reads as an empty string, with no failure reported.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string write_script(const TempDir& dir, std::string_view name, std::string_view body)
{
    // The name may include a subdirectory, as in bin/cp, but that directory must exist already:
    // write_file creates only the file.
    std::string path = dir.file(name);
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
    return path;
}

std::vector<std::vector<std::string>> manual_entries(const std::string& page, std::string_view section)
{
    std::vector<std::vector<std::string>> entries;
    std::istringstream lines(page);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(".SH ")) {
            // Every heading decides anew, so the next section's heading also ends this one. The
            // whole line must match, not just its start.
            inside = line == ".SH " + std::string(section);
        } else if (inside && line == ".TP") {
            entries.emplace_back();
        } else if (inside && !entries.empty()) {
            // Text between the heading and the first .TP has no entry to go to and is dropped.
            entries.back().push_back(line);
        }
    }
    return entries;
}

// For example, a -b becomes "a \-b" with the quotes included. Double quotes in the text turn into
// \(dq, so they cannot end the quoted argument early.
std::string roff_argument(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\e";
        else if (c == '-')
            escaped += "\\-";
        else if (c == '"')
            escaped += "\\(dq";
        else
            escaped += c;
    }
    return text.find(' ') == std::string_view::npos ? escaped : "\"" + escaped + "\"";
}

std::string peer_program()
{
    return FENCELOOM_TEST_PEER;
}

Supervisor start_supervisor(const TempDir& dir, const RunOptions& options)
{
    Supervisor sup;
    sup.stdout_path = dir.file("supervisor.stdout");
    sup.stderr_path = dir.file("supervisor.stderr");
    const std::string socket_path = dir.file("peer.sock");
    std::filesystem::create_directories(dir.file("overlay/up"));
    std::filesystem::create_directories(dir.file("overlay/work"));

    // Listening starts before the spawn, so the peer cannot connect too early; the backlog holds
    // its connection until accept_peer takes it.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        throw std::runtime_error("cannot listen on " + socket_path);
    sup.listener = Fd(listener);

    // The overlay gives the namespace its own /etc: the settings file can be
    // added or removed there while the host's /etc stays as it is.
    std::string script = "set -e\n";
    // Changes to /etc land in overlay/up. Both directories sit in the same temporary directory
    // because overlayfs wants them on one filesystem.
    script += "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir.file("overlay/up") +
              ",workdir=" + dir.file("overlay/work") + " /etc\n";
    // In the overlay this only hides the host's copy, so a run without settings finds no file even
    // on a machine that has one.
    script += "rm -rf /etc/fenceloom\n";
    if (options.settings) {
        write_file(dir.file("settings.toml"), *options.settings);
        script += "cp " + shell_quote(dir.file("settings.toml")) + " /etc/fenceloom\n";
    }
    // These commands run after the settings are in place, so they can still change them. Under set
    // -e a command that fails here ends the shell before the supervisor starts.
    script += options.before_exec + "\n";
    // Neither unshare nor the shell forks for its last program, so without a prefix sup.pid is the
    // supervisor itself; signals, waitpid and the /proc helpers rely on that. The prefix and
    // redirections stay unquoted so that the shell can interpret them.
    script += "exec " + options.exec_prefix + " " + shell_quote(FENCELOOM_BINARY) + " " +
              options.redirections + "\n";

    std::vector<std::string> args = {"unshare"};
    // An ordinary user may not mount or create a network namespace; -r adds a user namespace in
    // which the caller is root.
    if (geteuid() != 0)
        args.push_back("-r");
    for (const char* a : {"--mount", "--net", "--", "/bin/sh", "-c"})
        args.push_back(a);
    args.push_back(script);
    // The pointers lead into the strings of args, so args must be complete by now and stay
    // unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    env_strings.push_back("FENCELOOM_PEER_SOCKET=" + socket_path);
    for (const auto& e : options.environment)
        env_strings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, sup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, sup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in order, so this comes after the three streams are open. It keeps
    // descriptors of the test binary out of the supervisor.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // gtest may run us with SIGPIPE or SIGTERM in any state; the supervisor
    // should start the way a service manager starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, and this binary ignores SIGPIPE itself, so
    // without the reset the supervisor would inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The default set and the mask take effect only if their flags are given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&sup.pid, "unshare", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno. Only a failure to start
    // unshare shows here; a failing script shows later, in the stderr file and the exit status.
    if (rc != 0)
        throw std::runtime_error("cannot start unshare: " + std::string(std::strerror(rc)));
    return sup;
}

RunOptions with_settings(std::optional<std::string> settings)
{
    RunOptions options;
    options.settings = std::move(settings);
    return options;
}

Peer accept_peer(Supervisor& sup, int seconds)
{
    Peer peer;
    pollfd p = {sup.listener.get(), POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as a peer that never came.
    if (poll(&p, 1, seconds * 1000) != 1) {
        ADD_FAILURE() << "the web server never checked in; supervisor stderr:\n" << supervisor_stderr(sup);
        return peer;
    }
    peer.control = Fd(accept4(sup.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The buffer starts zeroed and recvmsg may not fill its last byte, so the text is always
    // terminated.
    char hello[600] = {};
    int fds[2] = {-1, -1};
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov = {hello, sizeof hello - 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag marks the received descriptors close-on-exec. A child started later would otherwise
    // hold a copy of the pipe's write end, and the supervisor would not see end of file when the
    // test closes its own.
    if (recvmsg(peer.control.get(), &msg, MSG_CMSG_CLOEXEC) <= 0) {
        ADD_FAILURE() << "the web server checked in without its descriptors";
        return peer;
    }
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    std::memcpy(fds, CMSG_DATA(cmsg), sizeof fds);
    // The peer sends its standard input first and its standard output second.
    peer.from_supervisor = Fd(fds[0]);
    peer.to_supervisor = Fd(fds[1]);
    // The message is four lines: pid, open descriptors, the SigIgn mask in hex and the target of
    // stderr. This order has to match what the peer program sends.
    std::istringstream text(hello);
    std::string pid;
    std::string sigign;
    std::getline(text, pid);
    std::getline(text, peer.inherited_fds);
    std::getline(text, sigign);
    std::getline(text, peer.stderr_target);
    peer.pid = std::stoi(pid);
    peer.sigpipe_ignored = signal_in_mask(sigign, SIGPIPE);
    return peer;
}

int wait_exit(Supervisor& sup, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // WNOHANG returns 0 while the supervisor still runs, hence the loop with short sleeps.
        pid_t r = waitpid(sup.pid, &sup.status, WNOHANG);
        if (r == sup.pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(sup.pid, SIGKILL);
            // The killed process is still waited for, so that it does not stay behind as a zombie.
            waitpid(sup.pid, &sup.status, 0);
            ADD_FAILURE() << "the supervisor did not end within " << seconds << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A death by signal gives -1 like a timeout, but sup.status keeps the wait status, from which
    // a test can read the signal.
    return WIFEXITED(sup.status) ? WEXITSTATUS(sup.status) : -1;
}

std::string supervisor_stderr(const Supervisor& sup)
{
    return read_file(sup.stderr_path);
}

std::string supervisor_stdout(const Supervisor& sup)
{
    return read_file(sup.stdout_path);
}

bool signal_in_mask(std::string_view hex_mask, int signal)
{
    // stoull skips leading white space, so the tab after the field name in /proc/PID/status does
    // no harm.
    const unsigned long long mask = std::stoull(std::string(hex_mask), nullptr, 16);
    // Signal n is bit n - 1: SIGPIPE is 13, so it is set in a mask of 1000 hex.
    return mask & (1ULL << (signal - 1));
}

namespace {

// The hex mask after `field` ("SigCgt:") in /proc/PID/status; "0" if none.
std::string status_mask(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return line.substr(field.size());
    // A process that is gone has no status file and ends here too, so its signals read as neither
    // caught nor ignored.
    return "0";
}

}  // namespace

bool catches_sigterm(pid_t pid)
{
    return signal_in_mask(status_mask(pid, "SigCgt:"), SIGTERM);
}

bool ignores_sigpipe(pid_t pid)
{
    return signal_in_mask(status_mask(pid, "SigIgn:"), SIGPIPE);
}

void wait_until_catching_sigterm(pid_t pid)
{
    // 4000 rounds of 5 ms make at least 20 s before giving up.
    for (int i = 0; i < 4000 && !catches_sigterm(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(catches_sigterm(pid)) << "the SIGTERM handler was never installed";
}

void wait_until_reading(pid_t pid)
{
    // /proc/PID/syscall starts with the number of the call the process is blocked in. The space
    // makes the whole number match, not just the start of a longer one. The descriptor is not
    // compared, so a read on any of them counts.
    const std::string read_call = std::to_string(SYS_read) + " ";
    for (int i = 0; i < 4000; ++i) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string line;
        std::getline(syscall, line);
        if (line.starts_with(read_call))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the supervisor never went back to reading";
}

bool process_running(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A child that has ended but has not been waited for still has a status file, in state Z, and
    // counts as not running.
    while (std::getline(status, line))
        if (line.starts_with("State:"))
            return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    return false;
}

bool Mapping::has_flag(std::string_view code) const
{
    std::istringstream codes(flags);
    std::string each;
    while (codes >> each)
        if (each == code)
            return true;
    return false;
}

std::vector<Mapping> memory_map(pid_t pid)
{
    std::vector<Mapping> map;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        // VmFlags closes a mapping's block of fields, so it belongs to the mapping added last.
        if (line.starts_with("VmFlags:") && !map.empty()) {
            map.back().flags = line.substr(8);
            continue;
        }
        // A mapping's first line: "start-end perms offset dev inode [name]";
        // the lines of fields in between start with a name and a colon.
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        // In "00400000-0040b000 r-xp 00000000 08:02 17 /bin/x" the dash is at 8, the first space
        // at 17, and the first colon comes later, in the device. A line such as "Rss: 4 kB" has no
        // dash and is skipped.
        if (dash == std::string::npos || space == std::string::npos || dash > space || line.find(':') < dash)
            continue;
        Mapping m;
        m.start = std::stoull(line.substr(0, dash), nullptr, 16);
        m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        std::istringstream rest(line.substr(space));
        std::string perms, offset, dev, inode;
        // Skipping the padding and then taking the rest of the line keeps a name with spaces
        // whole; an anonymous mapping leaves the name empty.
        rest >> perms >> offset >> dev >> inode >> std::ws;
        std::getline(rest, m.name);
        map.push_back(m);
    }
    return map;
}

void peer_write(Peer& peer, std::string_view bytes)
{
    while (!bytes.empty()) {
        // A pipe may take only part of the bytes, so the loop goes on with the rest. With SIGPIPE
        // ignored, a supervisor that closed its end shows up as EPIPE in the assertion below.
        ssize_t n = write(peer.to_supervisor.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "writing to the supervisor: " << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// One read with a deadline, so that a supervisor that stays silent fails
// the test instead of hanging it.
bool peer_fill(Peer& peer)
{
    pollfd p = {peer.from_supervisor.get(), POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) {
        ADD_FAILURE() << "no answer from the supervisor within 60 s";
        return false;
    }
    char chunk[65536];
    ssize_t n = read(peer.from_supervisor.get(), chunk, sizeof chunk);
    // End of stream is not reported as a failure here: the callers return what they have, and the
    // test judges it.
    if (n <= 0)
        return false;
    peer.pending.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string peer_read_exact(Peer& peer, std::size_t count)
{
    // Bytes beyond count stay in pending for the next call, so exact reads and line reads can be
    // mixed. At end of stream substr simply returns fewer.
    while (peer.pending.size() < count && peer_fill(peer)) {}
    std::string out = peer.pending.substr(0, count);
    peer.pending.erase(0, out.size());
    return out;
}

std::string peer_read_line(Peer& peer)
{
    std::size_t lf;
    while ((lf = peer.pending.find('\n')) == std::string::npos && peer_fill(peer)) {}
    // With "OK\nab" pending, the line feed is at 2, so 3 bytes are taken and "ab" stays.
    std::size_t take = lf == std::string::npos ? peer.pending.size() : lf + 1;
    std::string out = peer.pending.substr(0, take);
    peer.pending.erase(0, take);
    return out;
}

KeyLines read_key_lines(Peer& peer)
{
    KeyLines keys;
    keys.key_line = peer_read_line(peer);
    keys.iv_line = peer_read_line(peer);
    return keys;
}

KeyLines handshake(Peer& peer)
{
    KeyLines keys = read_key_lines(peer);
    peer_write(peer, "OK\n");
    return keys;
}

std::string decode_hex(std::string_view hex)
{
    std::string out;
    // from_hex returns an error or nothing, so a value here means failure.
    if (from_hex(hex, out))
        ADD_FAILURE() << "not hex: " << hex;
    return out;
}

std::string request_line(const KeyLines& keys, std::string_view plaintext)
{
    // 64 digits are the 32 bytes of an AES-256 key, and 32 digits the 16 bytes of a CBC IV;
    // cutting there also drops the line feed.
    std::string key = decode_hex(keys.key_line.substr(0, 64));
    std::string iv = decode_hex(keys.iv_line.substr(0, 32));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 13 bytes of plaintext become
    // 16, and 16 become 32.
    std::string out(plaintext.size() + 16, '\0');
    int n = 0;
    int m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), o + n, &m) == 1;
    EXPECT_TRUE(ok) << "encrypting a request";
    out.resize(static_cast<std::size_t>(n + m));
    return to_hex(out) + "\n";
}

CommandResult run_command(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return result;
    }
    char chunk[4096];
    std::size_t n = 0;
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

CommandResult in_namespace_of(pid_t pid, const std::string& command)
{
    return run_command("nsenter -t " + std::to_string(pid) +
                       (geteuid() == 0 ? "" : " -U --preserve-credentials") + " -n " + command);
}

void serve(Served& s, const std::function<void(Settings&)>& adjust, RunOptions options)
{
    s.settings.files.webserver = peer_program();
    s.settings.files.nft = write_script(s.dir, "check", "echo check >> " + s.dir.file("log"));
    s.settings.files.test = s.dir.file("candidate");
    s.settings.files.conf = s.dir.file("live");
    s.settings.commands.reload = write_script(s.dir, "reload", "echo reload >> " + s.dir.file("log"));
    write_file(s.dir.file("candidate"), "candidate\n");
    // The adjustment comes after the defaults, so it can override them, and before the settings
    // are written out. Whatever the caller put in options.settings is replaced.
    if (adjust)
        adjust(s.settings);
    options.settings = settings_toml(s.settings);
    s.sup = start_supervisor(s.dir, options);
    s.peer = accept_peer(s.sup);
    s.keys = handshake(s.peer);
}

void stop_serving(Served& s)
{
    // Signalled any earlier, between an answer and the next look at the
    // flag, the supervisor would rightly end without reading the request.
    wait_until_reading(s.sup.pid);
    // If the signal cannot be sent, the test stops here instead of waiting for an exit that
    // nothing asked for.
    ASSERT_EQ(kill(s.sup.pid, SIGTERM), 0);
    peer_write(s.peer, request_line(s.keys, "nothing to do"));
    EXPECT_EQ(wait_exit(s.sup), 0);
}

}  // namespace fenceloom
