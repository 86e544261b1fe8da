// SPDX-License-Identifier: GPL-3.0-or-later
#include "metrics.h"

#include "harness.h"

#include <gtest/gtest.h>

namespace fenceloom {
namespace {

// Checks how counts become a snapshot and how a snapshot becomes Prometheus text. Two fixtures
// feed the text tests: a quiet one with every count at zero and no points in time, and a busy one
// with the optional families filled in. Together they show which families are printed at zero and
// which are left out when there is nothing to tell. The last test hands both texts to promtool,
// which therefore has to be installed where the tests run.
TEST(Metrics, SignInsAreCountedByCredential)
{
    SignInCounts sign_ins;
    // The credential is the index into the counts, password at 0 and token at 1, so one failed
    // token gives {0, 1}.
    ++sign_ins.failed[static_cast<std::size_t>(Credential::token)];
    ++sign_ins.throttled[static_cast<std::size_t>(Credential::password)];
    const MetricsSnapshot s = snapshot_counts(sign_ins);
    EXPECT_EQ(s.sign_ins_failed, (std::array<long long, 2>{0, 1}));
    EXPECT_EQ(s.sign_ins_throttled, (std::array<long long, 2>{1, 0}));
}

// Every outcome an apply is counted under, none of them yet.
MetricsSnapshot quiet_snapshot()
{
    // The deadline, the last confirmation and the foreign tables stay as the type sets them; the
    // text test relies on these being left out of the output.
    MetricsSnapshot quiet;
    quiet.version = "0.1.0";
    // The zero entries are listed by name because the text must show a counter at 0 before its
    // first event.
    quiet.attempts = {{"installed", 0}, {"refused", 0}};
    quiet.ended = {{"confirmed", 0}, {"rolled_back", 0}, {"rollback_failed", 0}};
    return quiet;
}

// Fills in what quiet_snapshot leaves unset, so that the optional families appear. The numbers are
// unlike each other where a mix-up would matter, such as {5, 3} for failed and {2, 1} for
// throttled sign-ins.
MetricsSnapshot busy_snapshot()
{
    MetricsSnapshot busy;
    busy.version = "0.1.0";
    busy.process_start = 1'800'000'000;
    // Three attempts, two installed; of those, one confirmed and one rolled
    // back: the ends never outnumber the installs.
    busy.attempts = {{"installed", 2}, {"refused", 1}};
    busy.ended = {{"confirmed", 1}, {"rolled_back", 1}, {"rollback_failed", 0}};
    busy.sign_ins_failed = {5, 3};
    busy.sign_ins_throttled = {2, 1};
    // No other field here speaks of a pending apply, yet the text is expected to show
    // fenceloom_pending 1: the deadline alone makes it so.
    busy.pending_deadline = 1'800'000'600;
    busy.last_confirmed = 1'800'000'300;
    busy.foreign_tables = 2;
    return busy;
}

TEST(Metrics, TextFormatShowsEveryFamilyWithItsValue)
{
    MetricsSnapshot quiet = quiet_snapshot();
    // Has to be set by hand, since the supervisor counts as up otherwise: busy_snapshot leaves the
    // field alone and its text shows 1.
    quiet.supervisor_up = false;
    // The lines looked for begin with a line feed, so a match starts a line and cannot lie inside
    // a HELP or TYPE line that names the same family.
    const std::string none = metrics_text(quiet);
    for (const char* line :
         {"\nfenceloom_apply_attempts_total{result=\"installed\"} 0\n",
          "\nfenceloom_applies_ended_total{outcome=\"confirmed\"} 0\n", "\nfenceloom_pending 0\n",
          "\nfenceloom_supervisor_up 0\n", "\nfenceloom_sign_ins_failed_total{credential=\"password\"} 0\n"})
        EXPECT_NE(none.find(line), std::string::npos) << line << "\nin:\n" << none;
    // The start time of the process does not trip this search, as process_start_time_seconds does
    // not contain "_timestamp_seconds".
    EXPECT_EQ(none.find("_timestamp_seconds"), std::string::npos)
        << "no deadline without a pending apply, no confirmation time before the first:\n"
        << none;
    EXPECT_EQ(none.find("fenceloom_foreign_tables"), std::string::npos)
        << "no count of foreign tables without a listing:\n"
        << none;

    const std::string text = metrics_text(busy_snapshot());
    // Entries that open with a TYPE line also fix the order: the samples follow it directly, in
    // the order of the snapshot's lists or with password before token.
    const char* lines[] = {
        "# TYPE fenceloom_build_info gauge\nfenceloom_build_info{version=\"0.1.0\"} 1\n",
        "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1800000000\n",
        "# TYPE fenceloom_apply_attempts_total counter\n"
        "fenceloom_apply_attempts_total{result=\"installed\"} 2\n"
        "fenceloom_apply_attempts_total{result=\"refused\"} 1\n",
        "# TYPE fenceloom_applies_ended_total counter\n"
        "fenceloom_applies_ended_total{outcome=\"confirmed\"} 1\n"
        "fenceloom_applies_ended_total{outcome=\"rolled_back\"} 1\n"
        "fenceloom_applies_ended_total{outcome=\"rollback_failed\"} 0\n",
        "# TYPE fenceloom_pending gauge\nfenceloom_pending 1\n",
        "# TYPE fenceloom_pending_deadline_timestamp_seconds gauge\n"
        "fenceloom_pending_deadline_timestamp_seconds 1800000600\n",
        "# TYPE fenceloom_last_confirmed_apply_timestamp_seconds gauge\n"
        "fenceloom_last_confirmed_apply_timestamp_seconds 1800000300\n",
        "# TYPE fenceloom_sign_ins_failed_total counter\n"
        "fenceloom_sign_ins_failed_total{credential=\"password\"} 5\n"
        "fenceloom_sign_ins_failed_total{credential=\"token\"} 3\n",
        "# TYPE fenceloom_sign_ins_throttled_total counter\n"
        "fenceloom_sign_ins_throttled_total{credential=\"password\"} 2\n"
        "fenceloom_sign_ins_throttled_total{credential=\"token\"} 1\n",
        "fenceloom_supervisor_up 1\n",
        "# TYPE fenceloom_foreign_tables gauge\nfenceloom_foreign_tables 2\n",
    };
    for (const char* line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    EXPECT_EQ(text.find("_age_"), std::string::npos) << "points in time are timestamps, not ages";
}

TEST(Metrics, LabelValuesAreEscaped)
{
    MetricsSnapshot odd = busy_snapshot();
    odd.version = "1.0 \"rc\\1\"\nx";
    // The quote, the backslash and the line feed each gain a backslash: rc\1 is printed as rc\\1.
    // A raw line feed would cut the sample in two.
    EXPECT_NE(metrics_text(odd).find("fenceloom_build_info{version=\"1.0 \\\"rc\\\\1\\\"\\nx\"} 1\n"),
              std::string::npos)
        << metrics_text(odd);
}

// Prometheus' own checker reads the text as a scraper would and applies
// its naming rules (counters end in _total, units in the name, HELP for
// every family).
TEST(Metrics, PromtoolFindsNothingToSayAboutEitherState)
{
    for (const MetricsSnapshot& snapshot : {quiet_snapshot(), busy_snapshot()}) {
        TempDir dir;
        write_file(dir.file("metrics"), metrics_text(snapshot));
        const CommandResult checked = run_command("promtool check metrics < " + dir.file("metrics"));
        EXPECT_EQ(checked.status, 0) << checked.output << "\n" << metrics_text(snapshot);
        // The output is checked besides the status, so a remark that comes with status 0 fails the
        // test too.
        EXPECT_EQ(checked.output, "") << metrics_text(snapshot);
    }
}

}  // namespace
}  // namespace fenceloom
