// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace fenceloom {

namespace {

// Pins down the accounts file from four sides: the rule for names, the writer, the reader and the
// cached reader. The format they share is one name:hash pair per line. Each test that needs a file
// works in a TempDir of its own, so none depends on what another left behind. Result vectors are
// often given a stale entry first, because an empty result proves something only if the call had
// to clear it.
TEST(AccountName, FollowsTheNamePattern)
{
    // The last name has 26 letters and 6 digits, 32 characters; the refused list ends with the
    // same name plus one more digit, so together they fix the limit from both sides.
    for (const char* good : {"a", "_", "admin", "ops_1", "a.b-c", "_x9", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(valid_account_name(good)) << good;
    // Colon and line feed separate the fields and lines of the file, so a name holding either
    // would not read back as the same name.
    for (const char* bad : {"", "Admin", "1abc", ".a", "-a", "a b", "a:b", "a/b", "a\n", "é",
                            "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(valid_account_name(bad)) << bad;
}

TEST(Accounts, WrittenListReadsBackInOrder)
{
    TempDir dir;
    const std::string path = dir.file("accounts");
    // zed comes before amy on purpose: a writer or reader that sorted by name would fail here. The
    // first hash also shows that the $ signs pass through unchanged.
    const std::vector<Account> written = {{"zed", "pbkdf2-sha256$600000$aa$bb"}, {"amy", "h2"}};
    ASSERT_EQ(write_accounts(path, written, 4321), std::nullopt);
    EXPECT_EQ(read_file(path), "zed:pbkdf2-sha256$600000$aa$bb\namy:h2\n");

    std::vector<Account> read;
    ASSERT_EQ(read_accounts(path, read), std::nullopt);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "zed");
    EXPECT_EQ(read[0].hash, "pbkdf2-sha256$600000$aa$bb");
    EXPECT_EQ(read[1].name, "amy");
    EXPECT_EQ(read[1].hash, "h2");
}

TEST(Accounts, MissingOrEmptyFileMeansNoAccounts)
{
    TempDir dir;
    std::vector<Account> read = {{"stale", "x"}};
    // The file has not been created yet, so this covers the missing file; the read after
    // write_file covers the empty one.
    EXPECT_EQ(read_accounts(dir.file("accounts"), read), std::nullopt);
    EXPECT_TRUE(read.empty());
    write_file(dir.file("accounts"), "");
    // Filled again because the first read emptied it.
    read = {{"stale", "x"}};
    EXPECT_EQ(read_accounts(dir.file("accounts"), read), std::nullopt);
    EXPECT_TRUE(read.empty());
}

TEST(Accounts, MalformedLineIsRefusedByNumberAndNothingIsTaken)
{
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"amy:h1\n\n", "line 2"},
        {"amy:h1\nbob\n", "line 2"},
        {"amy:\n", "line 1"},
        {":h1\n", "line 1"},
        {"Amy:h1\n", "line 1"},
        {"amy:h1\nbob:h 2\n", "line 2"},
        {"amy:h1\nbob:h2:h3\n", "line 2"},
        {"amy:h1\r\n", "line 1"},
        {"amy:h1\nbob:h2\namy:h3\n", "line 3"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.file("accounts"), c.text);
        std::vector<Account> read;
        const Failure f = read_accounts(dir.file("accounts"), read);
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_NE(f->find(c.line), std::string::npos) << *f;
        EXPECT_TRUE(read.empty()) << c.text;
    }
}

TEST(Accounts, OversizedFileAndSymlinkAreRefused)
{
    TempDir dir;
    std::string big;
    while (big.size() <= accounts_file_limit)
        big += "amy:" + std::string(60, 'h') + "\n";
    write_file(dir.file("big"), big);
    std::vector<Account> read;
    EXPECT_TRUE(read_accounts(dir.file("big"), read).has_value());

    // The target is a well-formed file, so the refusal comes from the path being a link.
    write_file(dir.file("real"), "amy:h1\n");
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(read_accounts(dir.file("link"), read).has_value());
    EXPECT_TRUE(read.empty());
}

TEST(AccountsCache, ReadsTheFileAgainOnlyWhenItChanged)
{
    TempDir dir;
    const std::string path = dir.file("accounts");
    AccountsCache cache;
    std::vector<std::string> names;
    // Every look starts from a stale entry, so a call that left the vector alone would show up as
    // "stale" in `names`.
    auto look = [&] {
        std::vector<Account> accounts = {{"stale", "h"}};
        const Failure f = current_accounts(cache, path, accounts);
        names.clear();
        for (const Account& account : accounts)
            names.push_back(account.name);
        return f;
    };
    using Names = std::vector<std::string>;

    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, Names{}) << "missing";
    ASSERT_EQ(write_accounts(path, {{"amy", "h1"}}, 0), std::nullopt);
    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, Names{"amy"}) << "created";
    // Taken after the look that loaded the file, so the next look on an unchanged file must leave
    // the counter as it is.
    const long long reads = cache.reads;
    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, Names{"amy"});
    EXPECT_EQ(cache.reads, reads) << "unchanged, yet read again";

    ASSERT_EQ(write_accounts(path, {{"amy", "h1"}, {"bob", "h2"}}, 0), std::nullopt);
    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, (Names{"amy", "bob"})) << "replaced whole";
    // Changes the file without write_accounts, since the cache has to notice an edit in place as
    // well as a fresh list from the writer.
    write_file(path, read_file(path) + "carl:h3\n");
    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, (Names{"amy", "bob", "carl"})) << "written in place";

    // The cache holds three good accounts at this point; a malformed file must yield none of them
    // rather than the last good list.
    write_file(path, "amy\n");
    EXPECT_NE(look(), std::nullopt) << "malformed";
    EXPECT_EQ(names, Names{});
    // Unlike a good read, a failed one must not be remembered: the file is the same, yet the
    // counter has to rise by exactly one.
    const long long failed_reads = cache.reads;
    EXPECT_NE(look(), std::nullopt) << "still malformed";
    EXPECT_EQ(cache.reads, failed_reads + 1) << "a failed read was kept rather than tried again";
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(look(), std::nullopt);
    EXPECT_EQ(names, Names{}) << "removed";
}

TEST(Accounts, WriterRefusesLinesThatWouldNotReadBack)
{
    TempDir dir;
    const std::string path = dir.file("accounts");
    write_file(path, "old:h\n");
    // The third hash would put evil:h on a line of its own and so add a second account; the second
    // has a colon too many, and the last leaves the hash empty.
    for (const std::vector<Account>& bad :
         {std::vector<Account>{{"Bad", "h"}}, std::vector<Account>{{"ok", "a:b"}},
          std::vector<Account>{{"ok", "a\nevil:h"}}, std::vector<Account>{{"ok", ""}}})
        EXPECT_TRUE(write_accounts(path, bad, 0).has_value()) << bad[0].name << ":" << bad[0].hash;
    // Checked after all four refusals: the old list must survive byte for byte, so the writer has
    // to judge the accounts before it touches the file.
    EXPECT_EQ(read_file(path), "old:h\n");
}

}  // namespace

}  // namespace fenceloom
