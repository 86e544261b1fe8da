// SPDX-License-Identifier: GPL-3.0-or-later
#include "journal.h"

#include "fd.h"
#include "io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fenceloom {

namespace {

// Runs `log` with standard error on `target`, then puts standard error back.
template <typename Log> void with_stderr_on(int target, Log log)
{
    const Fd saved(dup(STDERR_FILENO));
    ASSERT_GE(saved.get(), 0);
    ASSERT_EQ(dup2(target, STDERR_FILENO), STDERR_FILENO);
    log();
    ASSERT_EQ(dup2(saved.get(), STDERR_FILENO), STDERR_FILENO);
}

std::string drain(int fd)
{
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read_some(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// "DEV:INO" of the descriptor, as the service manager writes JOURNAL_STREAM.
std::string stream_of(int fd)
{
    struct stat st = {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What `log_line` writes into a pipe while JOURNAL_STREAM is `stream`: the
// pipe's own "DEV:INO" in place of a leading "self", unset when it is empty.
std::string piped(Priority priority, std::string_view text, const std::string& stream = "self")
{
    Pipe pipe;
    EXPECT_EQ(open_pipe(pipe), std::nullopt);
    const std::string value =
        stream.starts_with("self") ? stream_of(pipe.write_end.get()) + stream.substr(4) : stream;
    if (value.empty())
        unsetenv("JOURNAL_STREAM");
    else
        setenv("JOURNAL_STREAM", value.c_str(), 1);
    with_stderr_on(pipe.write_end.get(), [&] { log_line(priority, text); });
    unsetenv("JOURNAL_STREAM");
    pipe.write_end.reset();
    return drain(pipe.read_end.get());
}

const std::string name = program_invocation_short_name;

TEST(Journal, EveryLineToTheJournalCarriesItsPriorityAndTheProgramName)
{
    struct Case {
        Priority priority;
        std::string_view text;
        std::string expected;
    };
    const Case cases[] = {
        {Priority::error, "disk full", "<3>" + name + ": disk full\n"},
        {Priority::warning, "odd", "<4>" + name + ": odd\n"},
        {Priority::info, "serving", "<6>" + name + ": serving\n"},
        // nft's answers span lines: each becomes an entry of its own.
        {Priority::error, "one\ntwo\n", "<3>" + name + ": one\n<3>" + name + ": two\n"},
        {Priority::warning, "a\n\nb", "<4>" + name + ": a\n<4>" + name + ": \n<4>" + name + ": b\n"},
        {Priority::info, "", "<6>" + name + ": \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(piped(c.priority, c.text), c.expected) << c.text;
}

// A pipe is not the journal: an Ansible task or a shell capturing the
// output must see the sentence alone, also when the variable is inherited
// from a service whose journal stream is another file.
TEST(Journal, PriorityOnlyWhenJournalStreamNamesStandardError)
{
    Pipe other;
    ASSERT_EQ(open_pipe(other), std::nullopt);
    const struct {
        const char* what;
        std::string stream;
        bool prefixed;
    } cases[] = {
        {"no JOURNAL_STREAM", "", false},
        {"standard error itself", "self", true},
        {"another stream", stream_of(other.write_end.get()), false},
        {"not DEV:INO", "journal", false},
        {"DEV:INO and more", "selfx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plain = name + ": disk full\n";
        EXPECT_EQ(piped(Priority::error, "disk full", c.stream), c.prefixed ? "<3>" + plain : plain);
    }
}

TEST(Journal, TerminalGetsTheSentenceWithoutPriority)
{
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    const Fd hold_controller(controller);
    Fd hold_terminal(terminal);
    with_stderr_on(terminal, [] { log_error("cannot read the password"); });
    hold_terminal.reset();
    // The terminal turns each line feed into CR LF; reading the controller
    // after the terminal side closed ends in EIO rather than end of file.
    EXPECT_EQ(drain(controller), name + ": cannot read the password\r\n");
}

TEST(Journal, GivingUpLogsAnErrorAndExitsWithTheStatus)
{
    Pipe pipe;
    ASSERT_EQ(open_pipe(pipe), std::nullopt);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe.write_end.get(), STDERR_FILENO);
        give_up("no way on", 7);
    }
    pipe.write_end.reset();
    EXPECT_EQ(drain(pipe.read_end.get()), name + ": no way on\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace

}  // namespace fenceloom
