// SPDX-License-Identifier: GPL-3.0-or-later
// The real binary from start-up to the end of the handshake, with the test
// speaking for the web server.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace fenceloom {

namespace {

// Takes a supervisor from launch through the handshake, with the test answering in the web
// server's place. A run starts with start(), which writes default settings if none are given and
// waits for the peer; the test then reads the key and IV lines and sends a handshake line of its
// choice. "OK" with a plain line feed leads on to serving, any other valid text to a message and
// exit status 0, and invalid UTF-8 or a failed launch to status 101. WebRun holds the directory,
// process and channel of one run.
struct WebRun {
    // Declared first and so destroyed last: the directory outlives the two handles below it.
    TempDir dir;
    Supervisor sup;
    Peer peer;
};

Settings peer_settings(const TempDir& dir)
{
    Settings s;
    s.files.webserver = peer_program();
    // An empty body is a step that says nothing, and so one that passes.
    s.files.nft = write_script(dir, "check", "");
    s.files.test = dir.file("candidate");
    // The candidate must exist because an install copies it. The live file is only named here and
    // comes into being with the copy.
    write_file(s.files.test, "candidate\n");
    s.files.conf = dir.file("live");
    s.commands.reload = write_script(dir, "reload", "");
    return s;
}

// Starts the supervisor with the peer as web server and waits for it.
void start(WebRun& run, RunOptions options = {})
{
    if (!options.settings)
        options.settings = settings_toml(peer_settings(run.dir));
    // Launching comes first, since the peer is a child of the supervisor and can report only after
    // that.
    run.sup = start_supervisor(run.dir, options);
    run.peer = accept_peer(run.sup);
}

// Ends a served run: SIGTERM while the loop waits, then one more request.
void stop_serving(WebRun& run, const KeyLines& keys)
{
    // A SIGTERM that came before the loop was waiting could end the run with no request read,
    // which is a different path from the one wanted here.
    wait_until_reading(run.sup.pid);
    ASSERT_EQ(kill(run.sup.pid, SIGTERM), 0);
    // The signal does not interrupt the read, so a line is needed to finish it. An unknown command
    // does that without running a step or producing an answer.
    peer_write(run.peer, request_line(keys, "nothing to do"));
}

// 64 lowercase hex digits and a line feed.
bool is_key_line(const std::string& line)
{
    // The first character that is not a lowercase hex digit must be at index 64, which is the line
    // feed, so the 64 before it are all digits.
    return line.size() == 65 && line.back() == '\n' && line.find_first_not_of("0123456789abcdef") == 64;
}

TEST(Startup, SendsFreshKeyAndIvLinesKeyFirst)
{
    std::vector<KeyLines> seen;
    // Two separate runs, so that values fixed in the program or derived from something constant
    // show up as repeats.
    for (int i = 0; i < 2; ++i) {
        WebRun run;
        start(run);
        KeyLines keys = read_key_lines(run.peer);
        EXPECT_TRUE(is_key_line(keys.key_line)) << keys.key_line;
        EXPECT_TRUE(is_key_line(keys.iv_line)) << keys.iv_line;
        // Closing without a word counts as an empty handshake line, hence the message with nothing
        // behind its colon.
        run.peer.to_supervisor.reset();
        EXPECT_EQ(wait_exit(run.sup), 0);
        EXPECT_EQ(supervisor_stderr(run.sup), "Webserver failed to initialize: \n");
        EXPECT_EQ(supervisor_stdout(run.sup), "");
        seen.push_back(keys);
    }
    // The key and the IV must differ within a run, and both must differ between the runs.
    EXPECT_NE(seen[0].key_line, seen[0].iv_line);
    EXPECT_NE(seen[0].key_line, seen[1].key_line);
    EXPECT_NE(seen[0].iv_line, seen[1].iv_line);
}

TEST(Startup, RejectedHandshakeIsReportedAndTheWebServerLeftRunning)
{
    const std::string long_line(20000, 'x');
    // The message repeats the line as received, with its own line end, and adds one more: "ok\n"
    // is reported with two line feeds. Only the first line counts, so an OK on the second does not
    // help.
    struct Case {
        const char* name;
        std::string sent;  // then the web server closes its standard output
        std::string message;
    } cases[] = {
        {"end of stream at once", "", "Webserver failed to initialize: \n"},
        {"OK without line end", "OK", "Webserver failed to initialize: OK\n"},
        {"OK with CRLF", "OK\r\n", "Webserver failed to initialize: OK\r\n\n"},
        {"lower case", "ok\n", "Webserver failed to initialize: ok\n\n"},
        {"leading space", " OK\n", "Webserver failed to initialize:  OK\n\n"},
        {"other text", "starting\nOK\n", "Webserver failed to initialize: starting\n\n"},
        {"line far over the buffer", long_line + "\n",
         "Webserver failed to initialize: " + long_line + "\n\n"},
    };
    for (const auto& c : cases) {
        WebRun run;
        start(run);
        read_key_lines(run.peer);
        peer_write(run.peer, c.sent);
        run.peer.to_supervisor.reset();
        // A web server that refuses to start up is an ordinary end with status 0, not a fatal
        // stop.
        EXPECT_EQ(wait_exit(run.sup), 0) << c.name;
        EXPECT_EQ(supervisor_stderr(run.sup), c.message) << c.name;
        EXPECT_EQ(peer_read_exact(run.peer, 1), "") << c.name << ": the supervisor closed its end";
        EXPECT_TRUE(process_running(run.peer.pid)) << c.name;
    }
}

TEST(Startup, HandshakeInTwoPiecesWithARequestGluedBehindIsServed)
{
    WebRun run;
    start(run);
    KeyLines keys = read_key_lines(run.peer);
    peer_write(run.peer, "O");
    // The pause lets the supervisor read the "O" by itself, so it has to go on reading until the
    // line feed arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The request comes in the same write as the rest of the handshake. Bytes buffered beyond the
    // first line must be handed on to the request loop, or no answer would come.
    peer_write(run.peer, "K\n" + request_line(keys, "install"));
    EXPECT_EQ(peer_read_line(run.peer), "4f4b\n");
    stop_serving(run, keys);
    EXPECT_EQ(wait_exit(run.sup), 0);
    EXPECT_EQ(supervisor_stderr(run.sup), "");
}

TEST(Startup, HandshakeThatIsNotUtf8IsAFatalStop)
{
    WebRun run;
    start(run);
    read_key_lines(run.peer);
    // FF cannot occur in UTF-8, so this fails as text before it can be compared with OK.
    peer_write(run.peer, "O\xFFK\n");
    EXPECT_EQ(wait_exit(run.sup), 101);
    std::string err = supervisor_stderr(run.sup);
    EXPECT_NE(err.find("read_line failed: stream did not contain valid UTF-8"), std::string::npos) << err;
    EXPECT_NE(err.find("thread 'main'"), std::string::npos) << err;
    EXPECT_TRUE(process_running(run.peer.pid));
}

TEST(Startup, WebServerThatCannotBeStartedIsAFatalStopBeforeAnythingIsWritten)
{
    TempDir programs;
    // Created without execute permission, so the launch finds the file but is refused with EACCES.
    write_file(programs.file("not-executable"), "#!/bin/sh\n");
    struct Case {
        const char* name;
        // The NUL case passes a length of 2 to std::string, because a constructor that looks for
        // the terminator would stop at the NUL and leave the path unchanged.
        std::string webserver;
        const char* detail;
    } cases[] = {
        {"missing", "/nonexistent/webserver", "ENOENT"},
        {"empty", "", "ENOENT"},
        {"NUL byte", peer_program() + std::string("\0x", 2), "NUL byte"},
        {"not executable", programs.file("not-executable"), "EACCES"},
        {"bare name not on PATH", "no-such-webserver", "ENOENT"},
    };
    for (const auto& c : cases) {
        WebRun run;
        Settings s = peer_settings(run.dir);
        s.files.webserver = c.webserver;
        // start() is not used here: it would wait for a peer that never connects.
        run.sup = start_supervisor(run.dir, with_settings(settings_toml(s)));
        EXPECT_EQ(wait_exit(run.sup), 101) << c.name;
        std::string err = supervisor_stderr(run.sup);
        EXPECT_NE(err.find("failed to execute process: "), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.detail), std::string::npos) << c.name << ": " << err;
        // One diagnostic takes two lines, so a second one would raise the count.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << c.name << ": one diagnostic only";
        EXPECT_EQ(supervisor_stdout(run.sup), "");
    }
}

TEST(Startup, WebServerFoundOnPathByBareName)
{
    WebRun run;
    Settings s = peer_settings(run.dir);
    std::string path = peer_program();
    // Splits at the last slash: "/a/b/peer" gives the folder "/a/b" and the name "peer", which can
    // then be found through PATH alone.
    std::string folder = path.substr(0, path.rfind('/'));
    s.files.webserver = path.substr(path.rfind('/') + 1);
    RunOptions options = with_settings(settings_toml(s));
    options.environment = {"PATH=" + folder + ":/usr/bin:/bin"};
    start(run, options);
    KeyLines keys = read_key_lines(run.peer);
    EXPECT_TRUE(is_key_line(keys.key_line)) << keys.key_line;
    run.peer.to_supervisor.reset();
    EXPECT_EQ(wait_exit(run.sup), 0);
}

TEST(Startup, SigtermDuringTheHandshakeEndsTheRunWithoutReadingARequest)
{
    WebRun run;
    start(run);
    KeyLines keys = read_key_lines(run.peer);
    // Until its handler is in place, SIGTERM would simply kill the supervisor, so the signal has
    // to wait for it.
    wait_until_catching_sigterm(run.sup.pid);
    ASSERT_EQ(kill(run.sup.pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(process_running(run.sup.pid)) << "SIGTERM must not cut the wait short";
    // The request behind the handshake must stay unread: no answer comes.
    peer_write(run.peer, "OK\n" + request_line(keys, "install"));
    EXPECT_EQ(wait_exit(run.sup), 0);
    // End of file without a byte before it: the accepted handshake was followed by the stop and
    // not by an answer.
    EXPECT_EQ(peer_read_exact(run.peer, 1), "");
    EXPECT_EQ(supervisor_stderr(run.sup), "");
    EXPECT_TRUE(process_running(run.peer.pid));
}

TEST(Startup, ClosedStandardStreamsAreReplacedByTheNullDevice)
{
    // Shell redirections that close standard input, output and error in turn. A number left free
    // would go to the next descriptor opened, such as a pipe, which would then pass for a standard
    // stream.
    for (const char* closed : {"0<&-", ">&-", "2>&-"}) {
        WebRun run;
        RunOptions options;
        options.redirections = closed;
        start(run, options);
        read_key_lines(run.peer);
        // A rejected handshake makes the supervisor write to standard error, which shows whether
        // that stream still works.
        peer_write(run.peer, "no\n");
        run.peer.to_supervisor.reset();
        EXPECT_EQ(wait_exit(run.sup), 0) << closed;
        if (std::string(closed) == "2>&-") {
            // The web server inherits standard error, so its target reveals what the closed stream
            // was replaced with.
            EXPECT_EQ(run.peer.stderr_target, "/dev/null");
            EXPECT_EQ(supervisor_stderr(run.sup), "");
        } else {
            EXPECT_EQ(supervisor_stderr(run.sup), "Webserver failed to initialize: no\n\n") << closed;
        }
    }
}

TEST(Startup, SettingsFileChoosesTheWebServerAndAFaultyOneFallsBackToDefaults)
{
    // With the defaults the web server is a path that does not exist here,
    // so a fallback shows as a failed launch naming it.
    WebRun run;
    // A second files table is a TOML error, so the whole text is refused, including the valid web
    // server path in front of it.
    std::string broken = settings_toml(peer_settings(run.dir)) + "[files]\nnft = \"again\"\n";
    run.sup = start_supervisor(run.dir, with_settings(broken));
    EXPECT_EQ(wait_exit(run.sup), 101);
    EXPECT_NE(supervisor_stderr(run.sup).find("failed to execute process"), std::string::npos);

    WebRun missing;
    // With no settings text at all the run must end in the same failed launch as with a refused
    // one.
    missing.sup = start_supervisor(missing.dir, with_settings(std::nullopt));
    EXPECT_EQ(wait_exit(missing.sup), 101);
    EXPECT_NE(supervisor_stderr(missing.sup).find("failed to execute process"), std::string::npos);
}

}  // namespace

}  // namespace fenceloom
