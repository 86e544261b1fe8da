// SPDX-License-Identifier: GPL-3.0-or-later
// What a start makes of the history database and the pending file an
// earlier run left, whichever of them was damaged.

#include "apply.h"
#include "harness.h"
#include "history_fixture.h"
#include "pending_file.h"
#include "state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace fenceloom {
namespace {

// Runs a table of leftovers against an Applier. Each case writes a history store and a pending
// file into a directory of its own and closes them, then open_applier_state reads that directory
// as a new start would. pending_apply must report the id, previous text and digest that the
// remaining evidence supports, and the pending file must agree with that result afterwards.
struct LeftoverCase {
    const char* name;
    // Leaves the database and the pending file as a run ended.
    std::function<void(StateStore&, PendingFile&, const std::string& dir)> leave;
    // Nullopt means the start must find nothing waiting and leave the pending file in state none.
    std::optional<long long> expected;
    // The digest of the ruleset it installed, as the start learnt it; ""
    // where nothing that can be trusted says.
    std::string candidate = "";
};

TEST(Leftover, TheApplyAnEarlierRunLeftPendingIsFoundWhateverWasDamaged)
{
    // Without a digest, as opposed to `named` below; the id is 2 because that is the entry one
    // call of applied leaves for its apply.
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
             // Only the database knows of the confirmation, and it must outweigh the file that
             // still waits.
             ASSERT_FALSE(close_apply(store, 2, outcome::confirmed, "", "", false));
         },
         std::nullopt},
        {"written to the file, the transaction not committed",
         [&](StateStore&, PendingFile& file, const std::string&) {
             // With no entry 2 in the history the file is followed, and the candidate keeps its
             // default "" because nothing names it.
             ASSERT_FALSE(write_pending(file, waiting));
         },
         2},
        {"the file damaged: the database decides",
         [&](StateStore& store, PendingFile&, const std::string& dir) {
             applied(store, "admin", "after\n", "before\n");
             // Cut off after the id, the record cannot be used, so even the previous text must
             // come from the history.
             write_file(dir + "/pending", "fenceloom pending apply\nwaiting id=2", 0600);
         },
         2, after_sha256},
        {"the database damaged: the file decides",
         [&](StateStore& store, PendingFile& file, const std::string& dir) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(write_pending(file, named));
             // The store lets go of the database before it is overwritten. The log beside it is
             // removed too, or SQLite could read committed pages back from it.
             store.db.reset();
             write_file(dir + "/history.db", std::string(4096, 'x'));
             std::filesystem::remove(dir + "/history.db-wal");
         },
         2, after_sha256},
        {"an earlier file and a database begun anew, whose entry 2 is another apply",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "other\n", "before\n");
             // The ids match but the texts do not belong together: expecting "" proves that the
             // digest of "other\n" is not passed off as that of the file's apply.
             ASSERT_FALSE(close_apply(store, 2, outcome::installed, "", "", false));
             ASSERT_FALSE(write_pending(file, waiting));
         },
         2, ""},
        {"nothing pending",
         [&](StateStore& store, PendingFile& file, const std::string&) {
             applied(store, "admin", "after\n", "before\n");
             ASSERT_FALSE(close_apply(store, 2, outcome::rolled_back, "", "", true));
             ASSERT_FALSE(clear_pending(file));
         },
         std::nullopt},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            // The inner block closes store and file before the applier opens the same paths.
            StateStore store = opened(dir);
            PendingFile file;
            ASSERT_FALSE(open_pending_file(dir.file("pending"), file));
            c.leave(store, file, dir.path);
        }
        Applier applier;
        ASSERT_FALSE(open_applier_state(applier, dir.path, 100));
        const std::optional<Pending> found = pending_apply(applier);
        // The id is wrapped in an optional so that finding nothing and finding the wrong apply
        // fail in the same check.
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

}  // namespace
}  // namespace fenceloom
