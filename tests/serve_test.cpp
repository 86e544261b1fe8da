// SPDX-License-Identifier: GPL-3.0-or-later
// The real binary serving requests: the command channel end to end, with
// scripted step programs and with the real nft inside the test's network
// namespace.

#include "harness.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fenceloom {

namespace {

// Plays the web server against a running supervisor: a test starts one, takes keys from the
// handshake, sends request lines made with those keys and compares the hex answer line with the
// files the steps leave behind. Served carries the directory, settings, process, channel and keys
// of one run, so a test must have served or shaken hands before it can build a request. A request
// runs the check, then the copy of the candidate, then the reload, and the contents of the log and
// live files show how far it got. Runs end through stop_serving, or by waiting for the exit
// status.
std::string response_text(const std::string& line)
{
    EXPECT_FALSE(line.empty()) << "no response line";
    EXPECT_EQ(line.back(), '\n');
    // The line feed is framing and not hex, so it is cut before decoding: "4f4b\n" becomes "OK".
    return decode_hex(line.substr(0, line.size() - 1));
}

TEST(Serve, AcceptsPaddedLinesAndAnswersRequestsInOrder)
{
    Served s;
    serve(s);
    std::string install = request_line(s.keys, "install");
    // Without its final line feed the request can be framed in other ways below.
    std::string digits = install.substr(0, install.size() - 1);
    // Blanks before the digits and a carriage return behind them must be trimmed before the hex is
    // decoded.
    peer_write(s.peer, " \t" + digits + "\r\n");
    // 0x4f is 'O' and 0x4b is 'K': the hex of "OK" is the answer to an install whose steps all
    // passed.
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    std::string upper = digits;
    // Only the digits a to f change. The cast to unsigned char is needed because toupper is
    // undefined for negative char values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Two requests arrive in one write, so what was read past the first line feed must be kept and
    // answered as a request of its own.
    peer_write(s.peer, upper + "\n" + install);
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    // Three answers stand for three full rounds, each with the check before the reload.
    EXPECT_EQ(read_file(s.dir.file("log")), "check\nreload\ncheck\nreload\ncheck\nreload\n");
    stop_serving(s);
    EXPECT_EQ(supervisor_stderr(s.sup), "");
    EXPECT_EQ(supervisor_stdout(s.sup), "");
}

TEST(Serve, CommandsOtherThanInstallAreIgnoredWithoutAnAnswer)
{
    Served s;
    serve(s);
    // The command is compared exactly after decryption, so blanks or a line feed inside the
    // plaintext are not trimmed as they are around the hex. The empty command still arrives as an
    // encrypted line, unlike the bare empty line that is a fatal stop in
    // BadRequestsAreAFatalStopWithoutAnAnswer.
    for (const std::string& other : std::vector<std::string>{"Install", " install", "install\n", "installl",
                                                             "", std::string(20000, 'i')})
        peer_write(s.peer, request_line(s.keys, other));
    peer_write(s.peer, request_line(s.keys, "install"));
    // Only the last request is answered, so the first line back is its answer
    // and the steps ran once.
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    EXPECT_EQ(read_file(s.dir.file("log")), "check\nreload\n");
    stop_serving(s);
}

TEST(Serve, StepComplaintIsTheAnswerAndTheNextRequestIsServed)
{
    Served s;
    serve(s);
    // The script is replaced while the supervisor runs, and the next request already uses the new
    // text. Anything a step writes to standard error makes it fail, even with exit status 0.
    write_script(s.dir, "check", "printf 'line 1: bad\\nline 2: worse\\n' >&2");
    peer_write(s.peer, request_line(s.keys, "install"));
    std::string line = peer_read_line(s.peer);
    // Both line feeds of the complaint travel as 0a inside the hex, so an answer of several lines
    // is still one line on the channel.
    EXPECT_EQ(line, "6c696e6520313a206261640a6c696e6520323a20776f7273650a\n");
    EXPECT_EQ(response_text(line), "line 1: bad\nline 2: worse\n");
    EXPECT_EQ(read_file(s.dir.file("live")), "") << "the copy must not run";
    stop_serving(s);
}

TEST(Serve, ACheckEndedByASignalFailsEvenWithoutAWordAndNothingIsCopied)
{
    Served s;
    // $$ is the shell's own process number, so the step kills itself before it has said anything
    // and the answer has to be made up from the signal, 9 for SIGKILL.
    serve(s, [&](Settings& settings) { settings.files.nft = write_script(s.dir, "nft", "kill -KILL $$"); });
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(response_text(peer_read_line(s.peer)), "nft was ended by signal 9 (Killed)\n");
    EXPECT_EQ(read_file(s.dir.file("live")), "") << "the copy must not run";
    // What the step said before it was killed is its own answer.
    write_script(s.dir, "nft", "printf 'nft: out of memory\\n' >&2; kill -KILL $$");
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(response_text(peer_read_line(s.peer)), "nft: out of memory\n");
    EXPECT_EQ(read_file(s.dir.file("live")), "");
    stop_serving(s);
}

TEST(Serve, ToolOutputThatIsNotUtf8FailsTheStepWithReplacementCharactersAndServingGoesOn)
{
    Served s;
    serve(s);
    // The scripts write their bytes as octal escapes. \303\251 is a whole é, while a final \303 is
    // a lead byte with nothing behind it and becomes one U+FFFD. \300\257 and the surrogate form
    // \355\240\200 are invalid byte by byte, which gives two and three of them.
    struct Case {
        const char* name;
        const char* check;
        const char* reload;
        std::string answer;
        // True for the failing reload alone, because the copy happens after the check has passed
        // and before the reload starts.
        bool copied;
    } cases[] = {
        {"check stderr cut mid-character", "printf 'caf\\303\\251 \\303' >&2", "", "caf\u00e9 \uFFFD", false},
        {"check stderr with stray bytes", "printf '\\377a\\300\\257\\n' >&2", "", "\uFFFDa\uFFFD\uFFFD\n",
         false},
        {"check stdout only", "printf 'fine\\377'", "",
         "check wrote bytes that are not UTF-8 to its standard output\n", false},
        {"reload stderr", "", "printf 'x\\355\\240\\200' >&2", "x\uFFFD\uFFFD\uFFFD", true},
    };
    for (const Case& c : cases) {
        write_script(s.dir, "check", c.check);
        write_script(s.dir, "reload", c.reload);
        // Emptied for each case, so that a copy made by an earlier one cannot be taken for this
        // one's.
        write_file(s.dir.file("live"), "");
        peer_write(s.peer, request_line(s.keys, "install"));
        EXPECT_EQ(response_text(peer_read_line(s.peer)), c.answer) << c.name;
        EXPECT_EQ(read_file(s.dir.file("live")), c.copied ? "candidate\n" : "") << c.name;
        // A supervisor that died here would leave the remaining cases without an answer, so the
        // test stops and shows its last words.
        ASSERT_TRUE(process_running(s.sup.pid)) << c.name << ": " << supervisor_stderr(s.sup);
    }
    stop_serving(s);
    EXPECT_EQ(supervisor_stderr(s.sup), "");
}

TEST(Serve, RealNftEchoingALineCutMidCharacterIsAnsweredAndServingGoesOn)
{
    Served s;
    s.settings.files.webserver = peer_program();
    // A bare name is looked up on PATH, which is why the run below is given one that includes the
    // sbin directories.
    s.settings.files.nft = "nft";
    s.settings.files.test = s.dir.file("candidate.nft");
    s.settings.files.conf = s.dir.file("live.nft");
    s.settings.commands.reload = "nft -f " + s.dir.file("live.nft");
    // nft echoes 1023 bytes of the line: after these 24, half a character.
    std::string long_line = "table ip t { chain  c { ";
    // Each é takes two bytes. Of the 1023 echoed bytes 24 are the prefix, and the 999 left hold
    // 499 whole characters and the first byte of the next. An odd prefix length would put the cut
    // between two characters and the test would lose its point.
    for (int i = 0; i < 3000; ++i)
        long_line += "\u00e9";
    write_file(s.dir.file("candidate.nft"), long_line + " } }\n");
    write_file(s.dir.file("live.nft"), "");
    RunOptions options = with_settings(settings_toml(s.settings));
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // The order is fixed: the peer can connect once the supervisor has launched it, and the keys
    // come out of the handshake.
    s.sup = start_supervisor(s.dir, options);
    s.peer = accept_peer(s.sup);
    s.keys = handshake(s.peer);

    // Runs the same check directly to see nft's raw bytes. If they were valid UTF-8, the
    // replacement characters expected below would have no cause.
    const std::string direct = in_namespace_of(s.sup.pid, "nft -c -f " + s.dir.file("candidate.nft")).output;
    ASSERT_FALSE(is_utf8(direct)) << "this nft no longer cuts the line it echoes: " << direct.size()
                                  << " bytes";
    peer_write(s.peer, request_line(s.keys, "install"));
    const std::string answer = response_text(peer_read_line(s.peer));
    EXPECT_TRUE(is_utf8(answer));
    EXPECT_NE(answer.find("Error:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\uFFFD"), std::string::npos) << answer;
    EXPECT_EQ(read_file(s.dir.file("live.nft")), "") << "the copy must not run";

    // The same supervisor must accept a valid candidate straight after the broken one.
    write_file(s.dir.file("candidate.nft"), "table inet after {\n}\n");
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    stop_serving(s);
}

TEST(Serve, SigtermWhileWaitingLetsTheNextRequestFinishThenExits)
{
    Served s;
    serve(s);
    // A first answer shows the loop is waiting; a SIGTERM that came before
    // the handshake was accepted would rightly end the run unread.
    peer_write(s.peer, request_line(s.keys, "install"));
    ASSERT_EQ(peer_read_line(s.peer), "4f4b\n");
    // Cleared so that the candidate text found at the end can only come from the request sent
    // after the signal.
    write_file(s.dir.file("live"), "");
    // The signal has to arrive while the supervisor is blocked in its read, since that is the wait
    // it must not cut short.
    wait_until_reading(s.sup.pid);
    ASSERT_EQ(kill(s.sup.pid, SIGTERM), 0);
    // Leaves time for a wrong early exit to happen before the process is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(process_running(s.sup.pid));
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    EXPECT_EQ(wait_exit(s.sup), 0);
    // An empty result means end of file: no second answer came and the supervisor's end of the
    // pipe is closed.
    EXPECT_EQ(peer_read_exact(s.peer, 1), "") << "the web server's input must reach end of file";
    EXPECT_TRUE(process_running(s.peer.pid));
    EXPECT_EQ(read_file(s.dir.file("live")), "candidate\n");
}

TEST(Serve, BadRequestsAreAFatalStopWithoutAnAnswer)
{
    struct Case {
        const char* name;
        // A function and not a string, because each case has its own run and its keys are known
        // only after that run's handshake.
        std::function<std::string(const KeyLines&)> line;
        // Length is checked before digits, so "ab cd" with its five characters is reported as odd
        // and not for the space.
        std::vector<std::string> diagnostics;  // any one of them
    } cases[] = {
        {"invalid UTF-8",
         [](const KeyLines&) { return std::string("ab\xFF\n"); },
         {"read_line failed: stream did not contain valid UTF-8"}},
        {"odd length", [](const KeyLines&) { return std::string("abc\n"); }, {"odd number"}},
        {"space between digits", [](const KeyLines&) { return std::string("ab cd\n"); }, {"odd number"}},
        {"bad digit",
         [](const KeyLines&) { return std::string("0g\n"); },
         {"invalid hex character 0x67 at position 1"}},
        {"install framed by U+180E, which is not white space",
         [](const KeyLines& k) {
             const std::string install = request_line(k, "install");
             // U+180E is the bytes E1 A0 8E. Trimming must leave them in place, so decoding stops
             // at the first of them, position 0.
             return "\xE1\xA0\x8E" + install.substr(0, install.size() - 1) + "\xE1\xA0\x8E\n";
         },
         {"invalid hex character 0xe1 at position 0"}},
        {"empty line", [](const KeyLines&) { return std::string("\n"); }, {"wrong final block length"}},
        {"end of stream", [](const KeyLines&) { return std::string(); }, {"wrong final block length"}},
        {"another key",
         [](const KeyLines& k) {
             KeyLines other = k;
             // Changing one digit to another valid one keeps the key line well formed while making
             // it a different key.
             other.key_line[0] = other.key_line[0] == '0' ? '1' : '0';
             return request_line(other, "install");
         },
         // About one run in 256 the wrong key still ends in valid padding;
         // the garbage is then refused as text, or ignored as an unknown
         // command until the stream ends.
         {"decrypting a request", "decrypted command did not contain valid UTF-8",
          "wrong final block length"}},
        {"plaintext not UTF-8",
         [](const KeyLines& k) { return request_line(k, "inst\xC0\xAF"); },
         {"decrypted command did not contain valid UTF-8"}},
    };
    for (const auto& c : cases) {
        Served s;
        serve(s);
        peer_write(s.peer, c.line(s.keys));
        // Closing the channel ends the run even where the line was ignored as an unknown command:
        // the next read finds the end of the stream, which is a fatal stop too.
        s.peer.to_supervisor.reset();
        // A fatal stop exits with 101, while an ordinary stop on SIGTERM exits with 0.
        EXPECT_EQ(wait_exit(s.sup), 101) << c.name;
        std::string err = supervisor_stderr(s.sup);
        EXPECT_TRUE(std::any_of(c.diagnostics.begin(), c.diagnostics.end(),
                                [&](const std::string& d) { return err.find(d) != std::string::npos; }))
            << c.name << ": " << err;
        EXPECT_EQ(peer_read_exact(s.peer, 1), "") << c.name << ": no answer";
        EXPECT_TRUE(process_running(s.peer.pid)) << c.name;
        // The steps create the log when they run, so its absence shows that no step was started.
        EXPECT_FALSE(std::filesystem::exists(s.dir.file("log"))) << c.name;
    }
}

TEST(Serve, AnswerToAWebServerThatClosedItsInputIsAFatalStopNotSigpipe)
{
    Served s;
    serve(s);
    // With the reading end gone before the request is sent, writing the answer fails with EPIPE.
    // Were SIGPIPE not ignored, the signal would end the process and there would be no diagnostic.
    s.peer.from_supervisor.reset();
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(wait_exit(s.sup), 101);
    std::string err = supervisor_stderr(s.sup);
    EXPECT_NE(err.find("EPIPE"), std::string::npos) << err;
    // The steps had already run in full, because the answer is written after them.
    EXPECT_EQ(read_file(s.dir.file("log")), "check\nreload\n");
}

// The supervisor itself is started holding descriptor 7 on a root-only
// file without close-on-exec, as a careless parent could leave it.
TEST(Serve, ProgramsInheritNoDescriptorOfTheSupervisorsEvenOnesItInherited)
{
    Served s;
    const std::string secret = s.dir.file("root-only");
    write_file(secret, "secret\n", 0600);
    RunOptions options;
    // The shell opens the file as descriptor 7 and then becomes the supervisor, which inherits it.
    options.before_exec = "exec 7<" + secret;
    // The check is replaced by a program that lists its open descriptors, and that listing comes
    // back as the answer.
    auto list_descriptors = [](Settings& settings) { settings.files.nft = FENCELOOM_TEST_FDLIST; };
    serve(s, list_descriptors, options);
    const std::filesystem::path held = "/proc/" + std::to_string(s.sup.pid) + "/fd/7";
    // Without this precondition the test would pass even if nothing had been there to inherit.
    ASSERT_EQ(std::filesystem::read_symlink(held), secret) << "the supervisor must hold the descriptor";
    EXPECT_EQ(s.peer.inherited_fds, "0 1 2");
    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(response_text(peer_read_line(s.peer)), "0 1 2 \n");
    stop_serving(s);
}

// An ignored disposition survives exec: a program started without the
// reset would go on writing into a closed pipe instead of stopping.
TEST(Serve, WebServerAndStepsStartWithSigpipeAtItsDefault)
{
    Served s;
    serve(s, [&](Settings& settings) {
        // The mask is that of sed itself, a child of the step's shell, which inherits ignored
        // signals from it. Written to standard error, it becomes the answer.
        settings.files.nft =
            write_script(s.dir, "check", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status >&2");
    });
    ASSERT_TRUE(ignores_sigpipe(s.sup.pid)) << "the supervisor itself must ignore SIGPIPE";
    EXPECT_FALSE(s.peer.sigpipe_ignored);
    peer_write(s.peer, request_line(s.keys, "install"));
    const std::string step_mask = response_text(peer_read_line(s.peer));
    ASSERT_FALSE(step_mask.empty());
    // The mask is hexadecimal with bit n-1 for signal n, so an ignored SIGPIPE, number 13, would
    // show as 1000.
    EXPECT_FALSE(signal_in_mask(step_mask, SIGPIPE)) << step_mask;
    stop_serving(s);
}

TEST(Serve, RealNftInstallsAValidRulesetAndAnswersABrokenOneWithItsOwnText)
{
    Served s;
    s.settings.files.webserver = peer_program();
    s.settings.files.nft = "nft";
    s.settings.files.test = s.dir.file("candidate.nft");
    s.settings.files.conf = s.dir.file("live.nft");
    s.settings.commands.reload = "nft -f " + s.dir.file("live.nft");
    const std::string valid = "table inet fenceloom_test {\n"
                              "  chain input {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    tcp dport 1969 accept\n"
                              "  }\n"
                              "}\n";
    // The port number after dport is left out, which is a syntax error for nft.
    const std::string broken = "table inet broken {\n  chain input {\n    tcp dport accept\n  }\n}\n";
    write_file(s.dir.file("candidate.nft"), valid);
    write_file(s.dir.file("live.nft"), "");
    RunOptions options = with_settings(settings_toml(s.settings));
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    s.sup = start_supervisor(s.dir, options);
    s.peer = accept_peer(s.sup);
    s.keys = handshake(s.peer);

    peer_write(s.peer, request_line(s.keys, "install"));
    EXPECT_EQ(peer_read_line(s.peer), "4f4b\n");
    EXPECT_EQ(read_file(s.dir.file("live.nft")), valid);
    // Asks the kernel for the rules in the supervisor's network namespace, which proves that the
    // reload took effect and not just the copy.
    std::string ruleset = in_namespace_of(s.sup.pid, "nft list ruleset").output;
    EXPECT_NE(ruleset.find("table inet fenceloom_test"), std::string::npos) << ruleset;
    EXPECT_NE(ruleset.find("tcp dport 1969 accept"), std::string::npos) << ruleset;

    write_file(s.dir.file("candidate.nft"), broken);
    peer_write(s.peer, request_line(s.keys, "install"));
    std::string answer = response_text(peer_read_line(s.peer));
    std::string direct = in_namespace_of(s.sup.pid, "nft -c -f " + s.dir.file("candidate.nft")).output;
    EXPECT_NE(answer.find("Error:"), std::string::npos) << answer;
    EXPECT_EQ(answer, direct) << "the answer must be nft's own text, byte for byte";
    EXPECT_EQ(read_file(s.dir.file("live.nft")), valid);
    // A refused candidate must leave the loaded rules as they were, not only the file.
    EXPECT_EQ(in_namespace_of(s.sup.pid, "nft list ruleset").output, ruleset);
    stop_serving(s);
}

}  // namespace

}  // namespace fenceloom
