/*
 * Checks the two halves of the metrics: outcome names turned into counters, and a snapshot turned
 * into the text a scraper reads. The first test goes through count_outcome and snapshot_counts;
 * the second fills snapshots by hand and looks only at metrics_text. Both rely on one fixed order
 * of the applies array: installed, refused, confirmed, rolled_back, rollback_failed.
 */
#include "metrics.h"

#include <gtest/gtest.h>

namespace fenceloom {
namespace {

// Of the nine names, six are counted. "baseline", the empty string and "Confirmed" with a capital
// add to no counter.
TEST(Metrics, OutcomesAreCountedUnderTheirOwnNamesOnly)
{
    OutcomeCounts counts;
    for (const char* outcome : {"installed", "installed", "confirmed", "rolled_back", "rollback_failed",
                                "refused", "baseline", "", "Confirmed"})
        count_outcome(counts, outcome);
    const MetricsSnapshot s = snapshot_counts(counts);
    EXPECT_EQ(s.applies, (std::array<long long, 5>{2, 1, 1, 1, 1}));
}

TEST(Metrics, TextFormatShowsEveryFamilyWithItsValue)
{
    // With no field set but supervisor_up, each counter and gauge must still be printed as 0; only
    // the age of the last confirmed apply is left out, since 0 would read as one made just now.
    MetricsSnapshot quiet;
    quiet.supervisor_up = false;
    const std::string none = metrics_text(quiet);
    EXPECT_NE(none.find("\nfenceloom_applies_total{outcome=\"installed\"} 0\n"), std::string::npos) << none;
    EXPECT_NE(none.find("\nfenceloom_pending 0\n"), std::string::npos) << none;
    EXPECT_NE(none.find("\nfenceloom_pending_seconds_left 0\n"), std::string::npos) << none;
    EXPECT_NE(none.find("\nfenceloom_supervisor_up 0\n"), std::string::npos) << none;
    EXPECT_EQ(none.find("last_confirmed"), std::string::npos) << "no age before any confirmed apply:\n"
                                                              << none;

    MetricsSnapshot busy;
    // The rollback total is derived from the last two numbers, rolled back and failed: 2 + 1 = 3.
    busy.applies = {7, 2, 4, 2, 1};
    // No separate flag is set for a pending apply; having seconds left is enough to turn
    // fenceloom_pending to 1.
    busy.pending_seconds_left = 42;
    busy.last_confirmed_age = 3600;
    const std::string text = metrics_text(busy);
    const char* lines[] = {
        "# TYPE fenceloom_applies_total counter\n",
        "fenceloom_applies_total{outcome=\"installed\"} 7\n",
        "fenceloom_applies_total{outcome=\"refused\"} 2\n",
        "fenceloom_applies_total{outcome=\"confirmed\"} 4\n",
        "fenceloom_applies_total{outcome=\"rolled_back\"} 2\n",
        "fenceloom_applies_total{outcome=\"rollback_failed\"} 1\n",
        "# TYPE fenceloom_rollbacks_total counter\nfenceloom_rollbacks_total 3\n",
        "# TYPE fenceloom_pending gauge\nfenceloom_pending 1\n",
        "fenceloom_pending_seconds_left 42\n",
        "# TYPE fenceloom_last_confirmed_apply_age_seconds gauge\nfenceloom_last_confirmed_apply_age_seconds "
        "3600\n",
        "fenceloom_supervisor_up 1\n",
    };
    for (const char* line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // Every sample follows the HELP and TYPE lines of its own family and
    // has a whole number as its value; the text ends in a line feed.
    ASSERT_EQ(text.back(), '\n');
    std::string family;
    // Walks the text line by line. The check for a final line feed comes first because each search
    // must find one: without it end would be npos, end + 1 would wrap to 0 and the loop would
    // start over for ever.
    for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (line.starts_with("# HELP ")) {
            // The family is the word after the 7 characters of "# HELP ", up to the next space. It
            // stays current until the next HELP line, so a sample under another family's heading
            // fails.
            family = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            EXPECT_TRUE(line.starts_with("# TYPE " + family + " ")) << line;
            continue;
        }
        // The name ends at the labels or, where there are none, at the space before the value.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, family) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", line.rfind(' ') + 1), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace fenceloom
