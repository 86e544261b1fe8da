// SPDX-License-Identifier: GPL-3.0-or-later
// A step's standard output is judged as it streams and then dropped, so the
// supervisor's memory must not follow the amount a step prints, and a UTF-8
// sequence cut in two by the pipe must be judged as one.

#include "harness.h"
#include "install.h"
#include "process.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

constexpr long gibibyte = 1L << 30;

// One gibibyte minus one byte of NULs (valid UTF-8), then one last byte.
std::string gibibyte_script(const std::string& last_byte)
{
    return "head -c " + std::to_string(gibibyte - 1) + " /dev/zero\nprintf '" + last_byte + "'\n";
}

class BoundedOutput : public testing::Test {
protected:
    // A shell script that stands in for a step program.
    std::string script(const std::string& name, const std::string& body)
    {
        return write_script(dir, name, body);
    }

    TempDir dir;
};

// What one run looked like from inside a fresh process: its outcome, and how
// far its peak resident set rose while the step ran.
struct MeasuredRun {
    bool started = false;
    bool stdout_utf8 = true;
    long stderr_bytes = 0;
    long peak_growth_kib = 0;
};

long peak_rss_kib()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Runs the step in a forked child, so that the peak measured is this step's
// and not left over from whatever this test process did before.
void run_measured(const std::vector<std::string>& argv, MeasuredRun& run)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0) << std::strerror(errno);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        close(ends[0]);
        long before = peak_rss_kib();
        StepOutput output;
        run.started = !run_to_completion(argv, true, output);
        run.stdout_utf8 = output.stdout_utf8;
        run.stderr_bytes = static_cast<long>(output.stderr_text.size());
        run.peak_growth_kib = peak_rss_kib() - before;
        bool sent = write(ends[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
        _exit(sent && before >= 0 ? 0 : 1);
    }
    close(ends[1]);
    ssize_t got = read(ends[0], &run, sizeof run);
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "measuring child failed";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof run));
}

// Far below the gibibyte a kept copy of standard output would cost, far
// above the noise of a pipe buffer and a few pages of stack.
constexpr long allowed_growth_kib = 16 * 1024;

TEST_F(BoundedOutput, GibibyteOfStdoutWithBadLastByteIsRejectedWithoutBeingKept)
{
    MeasuredRun run;
    ASSERT_NO_FATAL_FAILURE(run_measured({script("check", gibibyte_script("\\377"))}, run));
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.stdout_utf8);
    EXPECT_EQ(run.stderr_bytes, 0);
    EXPECT_LT(run.peak_growth_kib, allowed_growth_kib);
}

TEST_F(BoundedOutput, GibibyteOfValidStdoutIsAcceptedWithoutBeingKept)
{
    MeasuredRun run;
    ASSERT_NO_FATAL_FAILURE(run_measured({script("check", gibibyte_script("a"))}, run));
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stdout_utf8);
    EXPECT_LT(run.peak_growth_kib, allowed_growth_kib);
}

TEST_F(BoundedOutput, StderrIsStillKeptWholeBesideLargeStdout)
{
    // 3 MiB on standard error while standard output floods: the response
    // text must arrive complete, byte for byte.
    std::string step = script("check", "head -c 67108864 /dev/zero &\n"
                                       "head -c 3145728 /dev/zero | tr '\\0' e >&2\n"
                                       "wait\n");
    StepOutput output;
    ASSERT_FALSE(run_to_completion({step}, true, output));
    EXPECT_TRUE(output.stdout_utf8);
    ASSERT_EQ(output.stderr_text.size(), 3145728u);
    EXPECT_EQ(output.stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST_F(BoundedOutput, GibibyteOfStdoutWithBadLastByteFromCheckFailsTheInstall)
{
    Settings settings;
    settings.files.nft = script("nft", gibibyte_script("\\377"));
    settings.files.test = dir.file("candidate");
    settings.files.conf = dir.file("live");
    settings.commands.reload = script("reload", "");
    EXPECT_EQ(run_install(settings), "nft wrote bytes that are not UTF-8 to its standard output\n");
}

struct SplitCase {
    const char* name;
    const char* first;   // printf format of the bytes before the pause
    const char* second;  // and after it
    bool valid;
};

// The pause makes the supervisor read the first part on its own, so the
// validator has to carry the unfinished sequence, including the narrowed
// range for the next byte, from one read into the next.
const SplitCase split_cases[] = {
    {"two_byte_after_lead", "x\\303", "\\251y", true},
    {"three_byte_after_lead", "\\342", "\\202\\254", true},
    {"three_byte_after_second", "\\342\\202", "\\254", true},
    {"four_byte_after_lead", "\\360", "\\237\\230\\200", true},
    {"four_byte_after_second", "\\360\\237", "\\230\\200", true},
    {"four_byte_after_third", "\\360\\237\\230", "\\200", true},
    {"lowest_three_byte_after_lead", "\\340", "\\240\\200", true},
    {"highest_scalar_after_lead", "\\364", "\\217\\277\\277", true},
    {"overlong_after_lead", "\\340", "\\200\\200", false},
    {"surrogate_after_lead", "\\355", "\\240\\200", false},
    {"above_range_after_lead", "\\364", "\\220\\200\\200", false},
    {"lead_followed_by_ascii", "\\303", "y", false},
    {"lead_then_end_of_stream", "x\\342\\202", "", false},
};

TEST_F(BoundedOutput, SequenceSplitAcrossReadsIsJudgedAsOne)
{
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE(c.name);
        std::string step =
            script(c.name, std::string("printf '") + c.first + "'\nsleep 0.2\nprintf '" + c.second + "'\n");
        StepOutput output;
        ASSERT_FALSE(run_to_completion({step}, true, output));
        EXPECT_EQ(output.stdout_utf8, c.valid);
        EXPECT_EQ(output.stderr_text, "");
    }
}

}  // namespace

}  // namespace fenceloom
