// SPDX-License-Identifier: GPL-3.0-or-later
// The records of applies: what a start makes of the history database and
// the pending file an earlier run left, whichever of them was damaged, and
// how each step writes and counts.

#include "apply_records.h"
#include "harness.h"
#include "history_fixture.h"
#include "pending_file.h"
#include "state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fenceloom {
namespace {

// Drives the apply records through real files in a temporary directory and checks that memory, the
// history database and the pending file tell one story. The first test is a table: a case's
// function leaves a store and a pending file as an ended run would, both are closed, and a fresh
// ApplyRecords on the same directory must reach the expected pending apply. The later tests walk
// one ApplyRecords through begin, count, finish and confirm, then make the begin itself fail. An
// apply is begun before it is finished or confirmed, since begin_apply hands out the id those
// steps take.
struct LeftoverCase {
    const char* name;
    // Leaves the database and the pending file as a run ended.
    std::function<void(StateStore&, PendingFile&, const std::string& dir)> leave;
    // The id the start must find waiting, or nullopt where it must find none; it also decides
    // which state the pending file is checked for.
    std::optional<long long> expected;
    // The digest of the ruleset it installed, as the start learnt it; ""
    // where nothing that can be trusted says.
    std::string candidate = "";
};

TEST(Leftover, TheApplyAnEarlierRunLeftPendingIsFoundWhateverWasDamaged)
{
    // One call of applied leaves its apply as entry 2, hence the id. This record carries no
    // digest, so the start has to learn the candidate from the history or leave it empty.
    const Pending waiting{2, 1797000000, "before\n"};
    const std::string after_sha256 = ruleset_sha256("after\n");
    const Pending named{2, 1797000000, "before\n", "", after_sha256};
    const LeftoverCase cases[] = {
        {"pending in both",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(write_pending(file, named));
         },
         2, after_sha256},
        {"pending in both, the file written before digests were kept: the history's text names it",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(write_pending(file, waiting));
         },
         2, after_sha256},
        {"confirmed in the database, the file not yet cleared",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(write_pending(file, waiting));
             // The database closes entry 2 while the file still waits on it. The closed entry
             // wins, or a confirmed apply would be taken up again at the next start.
             ASSERT_FALSE(close_apply(store, 2, Outcome::confirmed, "", "", false));
         },
         std::nullopt},
        {"written to the file, the transaction not committed",
         [&](StateStore&, PendingFile& file, const std::string&) {
             // The history has no entry 2 here, so the file alone keeps the apply alive. Neither a
             // digest nor a text names the candidate, which stays empty.
             ASSERT_FALSE(write_pending(file, waiting));
         },
         2},
        {"the file damaged: the database decides",
         [&](StateStore& store, PendingFile&, const std::string& dir) {
             applied(store, "admin", "after\n", "before\n");
             // The record breaks off right after its id, so the id, the previous text and the
             // digest all have to come from the database.
             write_file(dir + "/pending", "fenceloom pending apply\nwaiting id=2", 0600);
         },
         2, after_sha256},
        {"the database damaged: the file decides",
         [&](StateStore& store, PendingFile& file, const std::string& dir) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(write_pending(file, named));
             // The connection is let go before its file is overwritten, and the write-ahead log is
             // removed as well, since SQLite could otherwise serve committed pages from it and
             // hide the damage. The digest can then come only from the file, so this case writes
             // `named`.
             store.db.reset();
             write_file(dir + "/history.db", std::string(4096, 'x'));
             std::filesystem::remove(dir + "/history.db-wal");
         },
         2, after_sha256},
        {"an earlier file and a database begun anew, whose entry 2 is another apply",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "other\n", "before\n");
             // Same id, different apply: the database's entry 2 installed "other\n", while the
             // file waits on a 2 of its own. The start must keep the file's apply without taking
             // the digest of "other\n" for it.
             ASSERT_FALSE(close_apply(store, 2, Outcome::installed, "", "", false));
             ASSERT_FALSE(write_pending(file, waiting));
         },
         2, ""},
        {"nothing pending",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(close_apply(store, 2, Outcome::rolled_back, "", "", true));
             ASSERT_FALSE(clear_pending(file));
         },
         std::nullopt},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            // Store and file are destroyed at the end of this block, so open_records starts from
            // what the earlier run left on disk.
            StateStore store = opened(dir);
            PendingFile file;
            ASSERT_FALSE(open_pending_file(dir.file("pending"), file));
            c.leave(store, file, dir.path);
        }
        ApplyRecords records;
        ASSERT_FALSE(open_records(records, dir.path, 100));
        const std::optional<Pending> found = pending_apply(records);
        // Comparing optionals lets one check catch an apply that was missed, one that was invented
        // and one with the wrong id.
        EXPECT_EQ(found ? std::optional<long long>(found->id) : std::nullopt, c.expected);
        if (found) {
            EXPECT_EQ(found->previous, "before\n");
            EXPECT_EQ(found->candidate_sha256, c.candidate);
        }
        // The file now says what the start concluded.
        EXPECT_EQ(read_pending_file(dir.file("pending")).state,
                  c.expected ? PendingState::waiting : PendingState::none);
    }
}

// What the history says of entry `id`, and whether it is the live one.
std::pair<std::string, bool> recorded_as(ApplyRecords& records, long long id)
{
    HistoryEntry entry;
    bool found = false;
    // ASSERT cannot be used in a function that returns a value, so a missing entry is reported and
    // the function still returns.
    EXPECT_FALSE(find_history_entry(records, id, entry, nullptr, found));
    EXPECT_TRUE(found) << "entry " << id;
    return {std::string(outcome_name(entry.outcome)), entry.live};
}

// Begins an apply of `text` and returns its id: pending goes in with id 0 and begin_apply fills in
// the real one. On an empty history the baseline is added first, as entry 1.
long long begun(ApplyRecords& records, const std::string& text)
{
    HistoryEntry entry;
    entry.user = "admin";
    Pending pending{0, 1797000000, "before\n"};
    const Failure f = begin_apply(records, entry, text, pending);
    // gtest evaluates the streamed part only when the expectation fails, so `f` is dereferenced
    // only when it holds a message.
    EXPECT_FALSE(f) << *f;
    return pending.id;
}

// Every step leaves memory, the database and the pending file saying the
// same, and each apply is counted once, under how it came out.
TEST(ApplyRecords, EveryStepAgreesInMemoryTheDatabaseAndTheFileAndCountsOnce)
{
    TempDir dir;
    ApplyRecords records;
    ASSERT_FALSE(open_records(records, dir.path, 100));
    const std::string file = dir.file("pending");

    const long long rolled = begun(records, "one\n");
    ASSERT_TRUE(pending_apply(records));
    EXPECT_EQ(pending_apply(records)->id, rolled);
    const PendingRead waiting = read_pending_file(file);
    EXPECT_EQ(waiting.state, PendingState::waiting);
    EXPECT_EQ(waiting.pending.id, rolled);
    EXPECT_EQ(recorded_as(records, rolled), (std::pair<std::string, bool>("installed", true)));
    // Counting is a step of its own: begin_apply records the entry as installed but adds nothing
    // to the count.
    count_installed(records);
    finish_apply(records, rolled, Outcome::rolled_back, "", "", true);
    EXPECT_FALSE(pending_apply(records));
    EXPECT_EQ(read_pending_file(file).state, PendingState::none);
    EXPECT_EQ(recorded_as(records, rolled), (std::pair<std::string, bool>("rolled_back", false)));
    EXPECT_EQ(recorded_as(records, 1), (std::pair<std::string, bool>("baseline", true))) << "live again";

    const long long confirmed = begun(records, "two\n");
    count_installed(records);
    // An id other than the waiting one is turned down without disturbing the apply that waits,
    // which the next call still confirms.
    EXPECT_EQ(confirm_pending(records, confirmed + 1), ConfirmStatus::not_pending);
    bool seen_recorded = false;
    EXPECT_EQ(confirm_pending(records, confirmed, [&] { seen_recorded = true; }), ConfirmStatus::confirmed);
    EXPECT_TRUE(seen_recorded);
    EXPECT_EQ(confirm_pending(records, confirmed), ConfirmStatus::not_pending) << "confirmed twice";
    EXPECT_FALSE(pending_apply(records));
    EXPECT_EQ(read_pending_file(file).state, PendingState::none);
    EXPECT_EQ(recorded_as(records, confirmed), (std::pair<std::string, bool>("confirmed", true)));

    const long long refused = begun(records, "three\n");
    // This apply never reaches count_installed, so it adds to refused and leaves installed at 2.
    finish_apply(records, refused, Outcome::refused, "Error: no", "Error: no\n", true);
    EXPECT_EQ(recorded_as(records, refused), (std::pair<std::string, bool>("refused", false)));
    HistoryEntry put_back;
    put_back.user = "admin";
    put_back.outcome = Outcome::rollback_failed;
    // A put-back has no begin_apply before it: this one call writes the entry, sets its id and
    // counts its outcome.
    ASSERT_FALSE(record_put_back(records, put_back, "two\n"));
    EXPECT_EQ(recorded_as(records, put_back.id).first, "rollback_failed");

    // Installed is 2 for "one\n" and "two\n"; the first then counts as rolled_back and the second
    // as confirmed. The two confirmations that were turned down add nothing.
    const std::pair<Outcome, long long> counted[] = {
        {Outcome::installed, 2},       {Outcome::refused, 1},
        {Outcome::confirmed, 1},       {Outcome::rolled_back, 1},
        {Outcome::rollback_failed, 1}, {Outcome::baseline, 0},  // an entry, never an apply
    };
    for (const auto& [outcome, times] : counted)
        EXPECT_EQ(times_counted(records, outcome), times) << outcome_name(outcome);
}

// An apply whose pending file cannot be written is not begun: nothing
// waits, in memory or in the history, and nothing is counted.
TEST(ApplyRecords, AnApplyThatCannotBeRecordedLeavesNothingBehind)
{
    TempDir dir;
    ApplyRecords records;
    ASSERT_FALSE(open_records(records, dir.path, 100));
    // Swapping in a default Fd makes the write of the pending file fail while the database still
    // works, so a history entry could be left behind if begin_apply did not prevent it.
    records.pending_file.fd = Fd();
    HistoryEntry entry;
    entry.user = "admin";
    Pending pending{0, 1797000000, "before\n"};
    bool seen_recorded = false;
    EXPECT_TRUE(begin_apply(records, entry, "one\n", pending, [&] { seen_recorded = true; }));
    EXPECT_FALSE(seen_recorded);
    EXPECT_FALSE(pending_apply(records));
    std::vector<HistoryEntry> entries;
    bool more = false;
    ASSERT_FALSE(list_history(records, {}, entries, more));
    // Empty means that even the baseline a first apply brings with it was not kept.
    EXPECT_TRUE(entries.empty());
    // Walks the outcomes by number, which relies on the enumerators running from 0 to
    // outcome_count - 1 without a gap.
    for (std::size_t i = 0; i < outcome_count; ++i)
        EXPECT_EQ(times_counted(records, static_cast<Outcome>(i)), 0);
}

}  // namespace
}  // namespace fenceloom
