// SPDX-License-Identifier: GPL-3.0-or-later
#include "harness.h"
#include "install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

// Runs the check, copy and reload steps with small shell scripts and judges run_install by the
// answer it returns and by what the scripts logged; the first test covers the splitting of the
// reload command alone. The RunInstall fixture sets up candidate and live files, the scripts, and
// a bin directory in front of PATH for cp. A test changes a step by writing its script again under
// the same name, so the settings can stay as they are. Each step that runs adds a line to the log,
// which shows the order and where a failure stopped the sequence.
TEST(SplitReloadCommand, SplitsAtEverySingleSpaceAndKeepsEmptyWords)
{
    // There is one word more than there are spaces: "a  b" has two spaces and gives three words,
    // and the empty line gives one empty word. Tabs and line feeds belong to the words.
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"systemctl reload nftables", {"systemctl", "reload", "nftables"}},
        {"reload-all", {"reload-all"}},
        {"a  b", {"a", "", "b"}},
        {"a b ", {"a", "b", ""}},
        {" a", {"", "a"}},
        {"", {""}},
        {" ", {"", ""}},
        {"a\tb c", {"a\tb", "c"}},
        {"a\nb", {"a\nb"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_reload_command(c.line), c.words) << '"' << c.line << '"';
}

// Step programs are small scripts that log their command line to one file,
// each argument in brackets so that empty and blank ones show. `cp` is found
// on PATH, so a directory of stand-ins in front of PATH replaces it.
class RunInstall : public ::testing::Test {
protected:
    TempDir dir;
    Settings settings;
    std::string saved_path;

    void SetUp() override
    {
        // A copy is kept because the pointer from getenv may not outlive the setenv below.
        saved_path = std::getenv("PATH");
        write_file(dir.file("candidate"), "table inet t {}\n");
        write_file(dir.file("live"), "old\n");
        settings.files.nft = step("check", "");
        settings.files.test = dir.file("candidate");
        settings.files.conf = dir.file("live");
        settings.commands.reload = step("reload", "") + " now";
        std::string bin = dir.file("bin");
        std::filesystem::create_directories(bin);
        step("bin/cp", "/bin/cp \"$@\"");
        setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    }
    // PATH belongs to the whole process, so it must be restored for later tests. gtest calls this
    // even after a fatal failure in the test.
    void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

    // A step that logs itself and then runs `body`.
    std::string step(const std::string& name, const std::string& body)
    {
        return write_script(dir, name,
                            "for a in \"${0##*/}\" \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                                dir.file("log") + "\necho >> " + dir.file("log") + "\n" + body);
    }
    // Empty when no step has run, since read_file returns nothing for a missing file.
    std::string log() { return read_file(dir.file("log")); }
};

TEST_F(RunInstall, RunsCheckCopyReloadInOrderWithExactCommandLines)
{
    // The two spaces before "with" make one empty argument and the space at the end another, which
    // the log shows as [].
    settings.commands.reload = step("reload", "") + "  with\ttab ";
    EXPECT_EQ(run_install(settings), "OK");
    const std::string c = dir.file("candidate");
    const std::string l = dir.file("live");
    EXPECT_EQ(log(), "[check][-c][-f][" + c + "]\n[cp][" + c + "][" + l + "]\n[reload][][with\ttab][]\n");
    EXPECT_EQ(read_file(l), "table inet t {}\n");
}

// One run: check, cp and reload are shell code for the step scripts, and response is the exact
// text run_install must return.
struct JudgeCase {
    const char* name;
    const char* check;
    const char* cp;
    const char* reload;
    const char* response;
    const char* ran;  // first words of the log lines, in order
};

TEST_F(RunInstall, JudgesEachStepByItsStandardErrorAndTheSignalThatEndedIt)
{
    // Exit codes alone decide nothing: exit 7 in silence passes, while a single line feed on
    // stderr fails a step that exits with 0. Text on stderr takes precedence over the signal, and
    // a failed step keeps the later ones from running.
    const JudgeCase cases[] = {
        {"all silent", "", "", "", "OK", "check cp reload"},
        {"non-zero exit without stderr passes", "exit 7", "exit 1", "exit 2", "OK", "check cp reload"},
        {"check killed without stderr fails", "kill -KILL $$", "", "",
         "check was ended by signal 9 (Killed)\n", "check"},
        {"copy terminated stops reload", "", "kill -TERM $$", "", "cp was ended by signal 15 (Terminated)\n",
         "check cp"},
        {"reload hung up", "", "", "kill -HUP $$", "reload was ended by signal 1 (Hangup)\n",
         "check cp reload"},
        {"stderr text wins over the signal", "printf 'partial\\n' >&2; kill -KILL $$", "", "", "partial\n",
         "check"},
        {"warning with exit 0 fails", "printf 'warning: odd\\n' >&2", "", "", "warning: odd\n", "check"},
        {"a lone line feed fails", "printf '\\n' >&2", "", "", "\n", "check"},
        {"stdout chatter does not count", "echo checked; printf '\\303\\251'", "", "", "OK",
         "check cp reload"},
        {"copy complaint stops reload", "", "echo 'cp: no space' >&2", "", "cp: no space\n", "check cp"},
        {"reload complaint is the answer", "", "", "printf 'reload failed' >&2; exit 0", "reload failed",
         "check cp reload"},
        {"invalid bytes on copy and reload stdout are ignored", "", "printf '\\377'", "printf '\\300'", "OK",
         "check cp reload"},
        {"stderr text kept byte for byte", "printf ' \\303\\251 \\r\\n\\t' >&2", "", "", " \xC3\xA9 \r\n\t",
         "check"},
    };
    for (const auto& c : cases) {
        // The scripts append to the log, so each case has to start without one.
        std::filesystem::remove(dir.file("log"));
        step("check", c.check);
        step("bin/cp", c.cp);
        step("reload", c.reload);
        EXPECT_EQ(run_install(settings), c.response) << c.name;
        std::string ran;
        std::string entries = log();
        // Each round starts at the opening bracket of a line. For "[cp][a]" at 0 the first closing
        // bracket is at 3, so two characters, "cp", are taken. The loop relies on every log line
        // ending in a line feed, which the script's echo provides.
        for (std::size_t at = 0; at < entries.size(); at = entries.find('\n', at) + 1) {
            std::size_t close = entries.find(']', at);
            if (!ran.empty())
                ran += ' ';
            ran.append(entries, at + 1, close - at - 1);
        }
        EXPECT_EQ(ran, c.ran) << c.name;
    }
}

TEST_F(RunInstall, RealCopyFailureIsAnsweredWithCpsOwnText)
{
    step("bin/cp", "exec /bin/cp \"$@\"");
    settings.files.test = dir.file("missing");
    std::string response = run_install(settings);
    // Only part of the text is compared, because cp may put the path it was called by in front.
    EXPECT_NE(response.find("cp: cannot stat"), std::string::npos) << response;
    EXPECT_EQ(response.back(), '\n');
    EXPECT_EQ(log().find("[reload]"), std::string::npos);
}

TEST_F(RunInstall, EmptyReloadProgramIsAnsweredAfterTheCopy)
{
    // Both values split into an empty first word, so there is no program to run. The check and the
    // copy have taken place by then, as the live file shows.
    for (const char* reload : {"", " now"}) {
        settings.commands.reload = reload;
        EXPECT_EQ(run_install(settings), "Invalid reload command") << '"' << reload << '"';
    }
    EXPECT_EQ(read_file(dir.file("live")), "table inet t {}\n");
}

TEST_F(RunInstall, StepsSeeEndOfFileOnStandardInputAndNothingButTheirStreams)
{
    // The script reports on stderr because that text is what run_install returns. It names the
    // target of descriptor 0 and counts the bytes that can be read from it.
    step("check", "printf 'stdin=%s bytes=%s' \"$(readlink /proc/self/fd/0)\" \"$(wc -c)\" >&2");
    EXPECT_EQ(run_install(settings), "stdin=/dev/null bytes=0");
    settings.files.nft = FENCELOOM_TEST_FDLIST;
    // A higher number in the list would mean that a descriptor of this process had leaked into the
    // step.
    EXPECT_EQ(run_install(settings), "0 1 2 \n");
}

TEST_F(RunInstall, DrainsBothStreamsTogetherSoALoudStepCannotStall)
{
    // 4 MiB to each stream, interleaved, far beyond what a pipe holds.
    step("check", "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                  "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
    std::string response = run_install(settings);
    EXPECT_EQ(response.size(), 64u * 65536u);
    // A single 'o' would mean that stdout had been mixed into the answer.
    EXPECT_EQ(response.find_first_not_of('e'), std::string::npos);
}

TEST_F(RunInstall, EveryInstallRunsAllStepsAfresh)
{
    EXPECT_EQ(run_install(settings), "OK");
    write_file(dir.file("candidate"), "second\n");
    EXPECT_EQ(run_install(settings), "OK");
    EXPECT_EQ(read_file(dir.file("live")), "second\n");
    std::string entries = log();
    // Two installs of three steps each make six lines.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 6);
}

TEST_F(RunInstall, OutputThatIsNotUtf8FailsTheStepWithReplacementCharacters)
{
    // The octal bytes go through the shell's printf. A sequence cut short, such as 360 237 224,
    // becomes one replacement character, while 300 257 and the encoded surrogate 355 240 200 are
    // invalid from the first byte and give one for each byte. Bad bytes on stdout fail only the
    // check, and its stderr text takes precedence over them.
    struct Case {
        const char* name;
        const char* check;
        const char* cp;
        const char* reload;
        std::string answer;
    } cases[] = {
        {"check stdout", "printf 'fine\\377'", "", "",
         "check wrote bytes that are not UTF-8 to its standard output\n"},
        {"check stdout ending mid-sequence", "printf '\\342\\202'", "", "",
         "check wrote bytes that are not UTF-8 to its standard output\n"},
        {"check stderr beside bad stdout", "printf '\\377'; printf 'said' >&2", "", "", "said"},
        {"check stderr", "printf '\\377' >&2", "", "", "\uFFFD"},
        {"check stderr ending mid-sequence", "printf 'a\\360\\237\\224' >&2", "", "", "a\uFFFD"},
        {"copy stderr", "", "printf '\\300\\257' >&2", "", "\uFFFD\uFFFD"},
        {"reload stderr", "", "", "printf 'x\\355\\240\\200' >&2", "x\uFFFD\uFFFD\uFFFD"},
        {"reload stdout", "", "", "printf '\\377'", "OK"},
    };
    for (const auto& c : cases) {
        step("check", c.check);
        // The real copy follows the case's own code, so the copy still happens whatever the case
        // prints.
        step("bin/cp", std::string(c.cp) + "\n/bin/cp \"$@\"");
        step("reload", c.reload);
        EXPECT_EQ(run_install(settings), c.answer) << c.name;
    }
}

TEST_F(RunInstall, ProgramsThatCannotBeStartedAreAFatalStop)
{
    const std::string dir_path = dir.path;
    // The candidate file exists but is written with mode 0644, so starting it fails with EACCES,
    // not ENOENT. The argument with a NUL needs its explicit length of 3 to keep what follows the
    // NUL.
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        const char* diagnostic;
    } cases[] = {
        {"missing checker", [&](Settings& s) { s.files.nft = dir_path + "/nope"; }, "ENOENT"},
        {"checker not executable", [&](Settings& s) { s.files.nft = dir_path + "/candidate"; }, "EACCES"},
        {"bare name not on PATH", [](Settings& s) { s.files.nft = "no-such-checker"; }, "ENOENT"},
        {"NUL in an argument", [](Settings& s) { s.files.test = std::string("a\0b", 3); }, "NUL byte"},
        {"missing reload program", [](Settings& s) { s.commands.reload = "no-such-reload now"; }, "ENOENT"},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so one broken setting does not carry over into the next.
        Settings changed = settings;
        c.change(changed);
        // EXPECT_EXIT runs the call in a child process, so the exit with 101 does not end the test
        // binary. The diagnostic is matched as a pattern against the child's stderr.
        EXPECT_EXIT(run_install(changed), ::testing::ExitedWithCode(101), c.diagnostic) << c.name;
    }
}

}  // namespace

}  // namespace fenceloom
