// SPDX-License-Identifier: GPL-3.0-or-later
// The history database on its own: what an apply records, pruning,
// queries, damage and the import of earlier versions' files.

#include "harness.h"
#include "history_fixture.h"
#include "state_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fenceloom {
namespace {

// Lists the ids a query finds, in the order the store returns them. A failed query is reported as
// a test failure and the function still returns, so callers then compare against whatever was
// collected. The flag for further entries is copied out only when the caller passes a place for
// it.
std::vector<long long> ids(StateStore& store, const HistoryQuery& query, bool* more = nullptr)
{
    std::vector<HistoryEntry> entries;
    bool more_found = false;
    const Failure f = list_entries(store, query, entries, more_found);
    // A Failure is empty on success. The message after the arrows is evaluated only when the check
    // fails, so it is not dereferenced while empty.
    EXPECT_FALSE(f) << *f;
    if (more)
        *more = more_found;
    std::vector<long long> out;
    for (const HistoryEntry& entry : entries)
        out.push_back(entry.id);
    return out;
}

// Reads one entry that must exist. The store reports an unknown id through found and not as a
// Failure, so both are checked. The ruleset text is stored apart from the entry's other fields and
// is fetched only when a string is passed.
HistoryEntry entry_of(StateStore& store, long long id, std::string* text = nullptr)
{
    HistoryEntry entry;
    bool found = false;
    EXPECT_FALSE(find_entry(store, id, entry, text, found));
    EXPECT_TRUE(found) << "entry " << id;
    return entry;
}

// Sorted, because a directory iterator gives names in no particular order; the callers can then
// compare the whole list. Subdirectories are listed as well as files.
std::vector<std::string> names_in(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir.path))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows the links between entries: 1 is the baseline, 2 replaced 1, and 3 replaced 2 and was
// rolled back, so 2 is live again. The checks run on a second store, which proves that the links
// were written to disk.
TEST(StateStore, FirstApplyKeepsTheBaselineAndEachApplyNamesWhatItReplaced)
{
    TempDir dir;
    {
        StateStore store = opened(dir);
        // The last argument is the ruleset in force before the apply. On an empty history it is
        // stored as entry 1, so the apply itself gets id 2.
        const long long first = applied(store, "admin", "first\n", "found at start\n");
        EXPECT_EQ(first, 2) << "the baseline comes first";
        ASSERT_FALSE(close_apply(store, first, Outcome::confirmed, "", "", false));
        const long long second = applied(store, "bob", "second\n", "first\n");
        // The final true says that the replaced ruleset is back in force, which moves the live
        // mark from entry 3 to entry 2. The confirmed apply above passes false and keeps the mark.
        ASSERT_FALSE(close_apply(store, second, Outcome::rolled_back, "", "", true));
    }
    // Everything survives closing and opening again.
    StateStore store = opened(dir);
    std::string text;
    const HistoryEntry baseline = entry_of(store, 1, &text);
    EXPECT_TRUE(baseline.baseline);
    EXPECT_EQ(outcome_name(baseline.outcome), "baseline");
    EXPECT_EQ(text, "found at start\n");
    EXPECT_FALSE(baseline.replaced);
    const HistoryEntry first = entry_of(store, 2, &text);
    // Comparing an optional with a number is false when the optional is empty, so this also proves
    // that the link is set.
    EXPECT_EQ(first.replaced, 1);
    EXPECT_EQ(outcome_name(first.outcome), "confirmed");
    EXPECT_TRUE(first.live) << "a rollback makes the replaced entry live again";
    EXPECT_EQ(text, "first\n");
    const HistoryEntry second = entry_of(store, 3);
    EXPECT_EQ(second.replaced, 2);
    EXPECT_EQ(second.user, "bob");
    EXPECT_FALSE(second.live);
    std::optional<long long> live;
    ASSERT_FALSE(live_entry(store, live, text));
    EXPECT_EQ(live, 2);
    EXPECT_EQ(text, "first\n");
    EXPECT_EQ(applied(store, "admin", "third\n"), 4) << "ids keep increasing after a reopen";
}

// Covers both ends of the transaction. When the last step succeeds, the entry, its text, the live
// mark and the pending record are all there; when it fails, none of them is, and the earlier live
// entry stays as it was.
TEST(StateStore, ApplyEntryTextAndPendingAreOneTransaction)
{
    TempDir dir;
    StateStore store = opened(dir);
    HistoryEntry entry;
    entry.user = "admin";
    entry.comment = "open port 22";
    entry.token_label = "ansible";
    // The id is 0 because the entry has none until it is stored; the check on recorded->id shows
    // that the store fills in the real one.
    Pending pending{0, 1797000000, "before\n"};
    std::optional<Pending> seen_inside;
    // The callback runs as the last step inside the transaction. It reads through the same store,
    // so it can see rows that are not committed yet.
    ASSERT_FALSE(record_apply(store, entry, "after\n", pending, [&] {
        EXPECT_FALSE(stored_pending(store, seen_inside));
        return nothing_more();
    }));
    ASSERT_TRUE(seen_inside) << "the pending record is written before the last step of the transaction";
    std::optional<Pending> recorded;
    ASSERT_FALSE(stored_pending(store, recorded));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->id, entry.id);
    EXPECT_EQ(recorded->confirm_by, 1797000000);
    EXPECT_EQ(recorded->previous, "before\n");
    const HistoryEntry read = entry_of(store, entry.id);
    EXPECT_EQ(read.comment, "open port 22");
    EXPECT_EQ(read.token_label, "ansible");
    EXPECT_EQ(outcome_name(read.outcome), "installed");
    EXPECT_TRUE(read.live);

    // A step that fails inside the transaction leaves no trace at all.
    ASSERT_FALSE(close_apply(store, entry.id, Outcome::confirmed, "", "", false));
    HistoryEntry refused;
    Pending next{0, 1797000001, "after\n"};
    // The callback returns a Failure, and record_apply hands a failure on to its caller; hence
    // EXPECT_TRUE on what is normally expected to be empty.
    EXPECT_TRUE(record_apply(store, refused, "never\n", next, [] { return Failure("the disk is full"); }));
    EXPECT_EQ(ids(store, {}), (std::vector<long long>{entry.id, 1}));
    ASSERT_FALSE(stored_pending(store, recorded));
    // The variable still held the first apply's record before this read, so stored_pending must
    // also clear it when nothing is pending.
    EXPECT_FALSE(recorded);
    std::optional<long long> live;
    std::string text;
    ASSERT_FALSE(live_entry(store, live, text));
    EXPECT_EQ(live, entry.id);
}

// With a limit of 3 and ids 1 to 7, the newest three are 7, 6 and 5. Entry 2 stays because each
// refused apply gave the live mark back to it, and entry 1 stays as the baseline. Entries 3 and 4
// are pruned, so five remain in spite of the limit.
TEST(StateStore, PruningKeepsTheNewestTheBaselineAndTheLiveEntry)
{
    TempDir dir;
    StateStore store = opened(dir, 3);
    const long long kept_live = applied(store, "admin", "good\n");
    ASSERT_FALSE(close_apply(store, kept_live, Outcome::confirmed, "", "", false));
    for (int i = 0; i < 5; ++i) {
        const long long id = applied(store, "admin", "bad " + std::to_string(i) + "\n");
        ASSERT_FALSE(close_apply(store, id, Outcome::refused, "Error: no", "Error: no\n", true));
    }
    EXPECT_EQ(ids(store, {}), (std::vector<long long>{7, 6, 5, kept_live, 1}));
    HistoryEntry gone;
    // Starts as true, so that the check below proves find_entry sets it to false for a pruned id.
    bool found = true;
    ASSERT_FALSE(find_entry(store, 4, gone, nullptr, found));
    EXPECT_FALSE(found);
}

TEST(StateStore, QueriesPageAndFilterNewestFirst)
{
    TempDir dir;
    StateStore store = opened(dir);
    // 1 baseline, 2..7 alternately by admin (confirmed) and bob (refused).
    for (int i = 0; i < 6; ++i) {
        // The first round has i = 0 and id 2, so the even ids belong to admin and the odd ones
        // from 3 to 7 to bob.
        const bool admin = i % 2 == 0;
        const long long id = applied(store, admin ? "admin" : "bob", "text\n");
        ASSERT_FALSE(close_apply(store, id, admin ? Outcome::confirmed : Outcome::refused, "", "", !admin));
    }
    // The user is a plain pointer (none when null): a table of optional
    // strings trips a false "maybe uninitialized" in g++ 12.
    struct Case {
        const char* name;
        // Exclusive: a page before 5 with a limit of 3 gives 4, 3 and 2. The last id of a page is
        // therefore the value to pass for the next page.
        std::optional<long long> before;
        int limit;
        const char* user;
        std::optional<Outcome> outcome;
        std::vector<long long> expected;
        // True only if further matching entries exist. In the row "exactly the rest" the page is
        // full and nothing follows, so a full page alone must not set it. In "user, paged" it is
        // set because 4 and 2 are admin's too.
        bool more;
    };
    const Case cases[] = {
        {"all", std::nullopt, 50, nullptr, std::nullopt, {7, 6, 5, 4, 3, 2, 1}, false},
        {"first page", std::nullopt, 3, nullptr, std::nullopt, {7, 6, 5}, true},
        {"next page", 5, 3, nullptr, std::nullopt, {4, 3, 2}, true},
        {"last page", 2, 3, nullptr, std::nullopt, {1}, false},
        {"exactly the rest", 4, 3, nullptr, std::nullopt, {3, 2, 1}, false},
        {"by user", std::nullopt, 50, "bob", std::nullopt, {7, 5, 3}, false},
        {"by outcome", std::nullopt, 50, nullptr, Outcome::confirmed, {6, 4, 2}, false},
        {"user and outcome", std::nullopt, 50, "bob", Outcome::confirmed, {}, false},
        {"baseline", std::nullopt, 50, nullptr, Outcome::baseline, {1}, false},
        {"user, paged", 7, 1, "admin", std::nullopt, {6}, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails if the query leaves it
        // unset.
        bool more = !c.more;
        HistoryQuery query{c.before, c.limit, std::nullopt, c.outcome};
        if (c.user)
            query.user = c.user;
        EXPECT_EQ(ids(store, query, &more), c.expected) << c.name;
        EXPECT_EQ(more, c.more) << c.name;
    }
}

TEST(StateStore, StoredOutputIsCappedAtACharacterBoundaryAndMarked)
{
    EXPECT_EQ(capped("short\n"), "short\n");
    // Two-byte characters with the limit falling inside one.
    const std::string wide = "x" + [] {
        std::string s;
        for (std::size_t i = 0; i < stored_text_limit; ++i)
            s += "\xc3\xa9";
        return s;
    }();
    const std::string cut = capped(wide);
    const std::size_t mark = cut.find("\n[cut: ");
    ASSERT_NE(mark, std::string::npos);
    // The mark counts towards the limit, so the kept text ends early enough to leave room for it.
    EXPECT_LE(cut.size(), stored_text_limit);
    EXPECT_EQ(capped(cut), cut) << "capped twice, cut twice";
    // Characters start at odd offsets, so an even position would split one and leave invalid
    // UTF-8.
    EXPECT_EQ(mark % 2, 1u) << "cut inside a character";
    // The number counts the bytes dropped from the original. Of 201 bytes cut at offset 67, the
    // mark would report 134.
    EXPECT_EQ(cut.substr(mark), "\n[cut: " + std::to_string(wide.size() - mark) + " more bytes not kept]\n");

    TempDir dir;
    StateStore store = opened(dir);
    const long long id = applied(store, "admin", "text\n");
    const std::string huge(1024 * 1024, 'e');
    ASSERT_FALSE(close_apply(store, id, Outcome::refused, huge, huge, true));
    const HistoryEntry entry = entry_of(store, id);
    EXPECT_LT(entry.output.size(), stored_text_limit + 100);
    EXPECT_LT(entry.error.size(), stored_text_limit + 100);
    EXPECT_NE(entry.output.find("more bytes not kept"), std::string::npos);
}

// Whatever is wrong with the database file, opening must succeed: the damaged one is renamed, not
// deleted, and a working empty one takes its place.
TEST(StateStore, DamagedDatabaseIsMovedAsideAndAnEmptyOneBegun)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"garbage", [](const std::string& path) { write_file(path, std::string(8192, 'x')); }},
        {"cut short",
         [](const std::string& path) {
             // One hundred bytes are just the length of SQLite's file header, so no table
             // survives. The write-ahead log goes too, since it could still hold the lost pages.
             std::filesystem::resize_file(path, 100);
             std::filesystem::remove(path + "-wal");
         }},
        {"another program's database",
         [](const std::string& path) {
             // The new file is a valid database whose entries table has other columns, so only a
             // look at its schema can tell that it is foreign. The old side files are removed so
             // that they do not get mixed with it; removing one that does not exist is no error.
             std::filesystem::remove(path);
             std::filesystem::remove(path + "-wal");
             std::filesystem::remove(path + "-shm");
             run_command("sqlite3 " + path + " 'CREATE TABLE entries (name TEXT)'");
         }},
        {"a directory in its place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            // The inner block closes this store before the file is damaged, so no open connection
            // interferes.
            StateStore store = opened(dir);
            applied(store, "admin", "text\n");
        }
        c.damage(dir.file("history.db"));
        StateStore store = opened(dir);
        ASSERT_TRUE(store.db) << c.name;
        EXPECT_EQ(ids(store, {}), std::vector<long long>{}) << c.name;
        bool aside = false;
        for (const std::string& name : names_in(dir))
            aside = aside || name.starts_with("history.db.damaged-");
        EXPECT_TRUE(aside) << c.name;
        // Numbering starts afresh: the new baseline takes id 1 and this apply id 2.
        EXPECT_EQ(applied(store, "admin", "again\n"), 2) << c.name << ": the new database works";
    }
}

// Opening a store imports the JSON history, the pending apply and the ruleset files, then renames
// each with the suffix .imported. The rename is what keeps a second opening from importing them
// again.
TEST(StateStore, OldStateFilesAreImportedOnce)
{
    TempDir dir;
    write_file(
        dir.file("history.json"),
        R"({"next_id": 4, "entries": [)"
        R"({"id": 3, "time": "2026-12-15T10:00:00Z", "user": "bob", "outcome": "installed", "restored_from": 1},)"
        R"({"id": 2, "time": "2026-12-15T09:00:00Z", "user": "admin", "outcome": "refused", "error": "Error: x\n"},)"
        R"({"id": 1, "time": "2026-12-15T08:00:00Z", "user": "admin", "outcome": "confirmed"}]})",
        0600);
    write_file(dir.file("pending.json"), R"({"id": 3, "confirm_by": 1797000000, "previous": "one\n"})", 0600);
    std::filesystem::create_directory(dir.file("rulesets"));
    // Entry 2 gets no ruleset file, which sets up the check for an empty text below.
    write_file(dir.file("rulesets/1.nft"), "one\n");
    write_file(dir.file("rulesets/3.nft"), "three\n");
    {
        StateStore store = opened(dir);
        EXPECT_EQ(ids(store, {}), (std::vector<long long>{3, 2, 1}));
        std::string text;
        const HistoryEntry three = entry_of(store, 3, &text);
        EXPECT_EQ(three.user, "bob");
        EXPECT_EQ(three.time, "2026-12-15T10:00:00Z");
        EXPECT_EQ(three.restored_from, 1);
        // The old file has no such field, so the import works it out: entry 2 was refused, which
        // leaves 1 as the ruleset that 3 replaced.
        EXPECT_EQ(three.replaced, 1);
        EXPECT_TRUE(three.live);
        EXPECT_EQ(text, "three\n");
        const HistoryEntry two = entry_of(store, 2, &text);
        // The old "error" text arrives as the entry's output.
        EXPECT_EQ(two.output, "Error: x\n");
        EXPECT_EQ(text, "") << "a missing ruleset file is imported as empty";
        std::optional<Pending> pending;
        ASSERT_FALSE(stored_pending(store, pending));
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->id, 3);
        EXPECT_EQ(pending->previous, "one\n");
    }
    // The exact list also shows that closing the store left none of SQLite's side files behind.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"history.db", "history.json.imported",
                                                       "pending.json.imported", "rulesets.imported"}));
    StateStore again = opened(dir);
    EXPECT_EQ(ids(again, {}), (std::vector<long long>{3, 2, 1})) << "imported twice";
}

// The history breaks off in the middle of an entry and cannot be parsed. The pending record has to
// come in regardless, because it holds the previous ruleset a rollback would need; it does so even
// though entry 3, which it names, is not in the history.
TEST(StateStore, DamagedOldHistoryStillLetsThePendingApplyIn)
{
    TempDir dir;
    write_file(dir.file("history.json"), R"({"next_id": 4, "entries": [{"id": )", 0600);
    write_file(dir.file("pending.json"), R"({"id": 3, "confirm_by": 1797000000, "previous": "one\n"})", 0600);
    StateStore store = opened(dir);
    std::optional<Pending> pending;
    ASSERT_FALSE(stored_pending(store, pending));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->previous, "one\n");
    EXPECT_EQ(ids(store, {}), std::vector<long long>{});
}

}  // namespace
}  // namespace fenceloom
