// SPDX-License-Identifier: GPL-3.0-or-later
#include "atomic_file.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace fenceloom {

namespace {

// Checks that write_file_atomically puts a new file in place of the old one with the exact mode
// and group, leaves nothing else behind and keeps what was there when it fails, and that
// read_small_file accepts a regular file up to a limit and clears the text otherwise. Each test
// works in its own TempDir. The sorted listing of names lets a test compare a whole directory, so
// a leftover temporary file shows up as an extra entry; iteration order alone is unspecified.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesAnExistingFileWholeWithTheGivenRights)
{
    TempDir dir;
    const std::string path = dir.file("state");
    // Longer than the new text, so bytes left from an overwrite without truncation would show. The
    // mode differs from the one asked for below.
    write_file(path, std::string(10000, 'o'), 0600);
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    // Giving a file to user 0 and group 4321 needs root, so the test must run with those rights.
    ASSERT_EQ(write_file_atomically(path, "new", 0640, FileOwner{0, 4321}), std::nullopt);
    EXPECT_EQ(read_file(path), "new");
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number.
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_gid, 4321u);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"state"}) << "a temporary file was left behind";
}

TEST(AtomicFile, ModeIsExactWhateverTheUmask)
{
    TempDir dir;
    // Under this umask a plain create with 0644 would end up as 0600.
    const mode_t old = umask(077);
    const Failure f = write_file_atomically(dir.file("shared"), "x", 0644);
    // The umask belongs to the whole process, so it is restored before an ASSERT can return and
    // leave it set for later tests.
    umask(old);
    ASSERT_EQ(f, std::nullopt);
    struct stat st = {};
    ASSERT_EQ(stat(dir.file("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Someone who can write the directory plants symbolic links at names a
// writer might pick; none is followed, overwritten or removed, and no
// temporary file is left beside them.
TEST(AtomicFile, LinksPlantedAtTemporaryNamesAreNeverFollowed)
{
    TempDir dir;
    write_file(dir.file("target"), "precious");
    const std::string path = dir.file("state");
    const std::vector<std::string> planted = {"state.tmp", "state.tmp-XXXXXX", "state.tmp-000000", "state~"};
    for (const std::string& name : planted)
        ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file(name).c_str()), 0);
    ASSERT_EQ(write_file_atomically(path, "fresh", 0600), std::nullopt);
    EXPECT_EQ(read_file(dir.file("target")), "precious");
    EXPECT_EQ(read_file(path), "fresh");
    struct stat st = {};
    // lstat looks at the path itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The planted links are part of the expected listing, so removing one fails the test just as a
    // leftover would.
    std::vector<std::string> expected = planted;
    expected.push_back("state");
    expected.push_back("target");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path), expected);
}

// A rename replaces the link itself, whereas opening the path for writing would follow it and
// change the target.
TEST(AtomicFile, SymlinkAtThePathIsReplacedNotWrittenThrough)
{
    TempDir dir;
    write_file(dir.file("target"), "precious");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("state").c_str()), 0);
    ASSERT_EQ(write_file_atomically(dir.file("state"), "fresh", 0600), std::nullopt);
    EXPECT_EQ(read_file(dir.file("target")), "precious");
    struct stat st = {};
    ASSERT_EQ(lstat(dir.file("state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(AtomicFile, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    const std::string path = dir.file("state");
    write_file(path, "old");
    // A directory at the path makes the final rename fail after the
    // temporary file was written in full.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    // The file inside shows that the directory is not emptied to make room.
    write_file(path + "/inside", "keep");
    EXPECT_TRUE(write_file_atomically(path, "new", 0600).has_value());
    EXPECT_EQ(read_file(path + "/inside"), "keep");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"state"});

    // Here the parent directory is missing, so not even a temporary file can be created beside the
    // path.
    EXPECT_TRUE(write_file_atomically(dir.file("no/such/dir/state"), "new", 0600).has_value());
}

TEST(ReadSmallFile, ReadsWholeFileAndTellsMissingApart)
{
    TempDir dir;
    std::string text = "stale";
    write_file(dir.file("f"), std::string(70000, 'a'));
    // The limit is inclusive: 70000 bytes pass with a limit of 70000 and fail below with 69999.
    ASSERT_EQ(read_small_file(dir.file("f"), 70000, text).state, FileState::read);
    EXPECT_EQ(text, std::string(70000, 'a'));
    ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);

    struct Case {
        const char* name;
        std::string path;
        std::size_t limit;
        FileState state;
    };
    // For the link and the folder the limit is well above the 70000 bytes of the file, so length
    // cannot be what makes them fail.
    const Case cases[] = {
        {"missing", dir.file("none"), 100, FileState::missing},
        {"one byte too long", dir.file("f"), 69999, FileState::failed},
        {"a link to a file", dir.file("link"), 100000, FileState::failed},
        {"a folder", dir.path, 100000, FileState::failed},
    };
    for (const Case& c : cases) {
        // Filled again in each round, so an empty text afterwards proves that this call cleared
        // it.
        text = "stale";
        const FileRead read = read_small_file(c.path, c.limit, text);
        EXPECT_EQ(read.state, c.state) << c.name;
        EXPECT_NE(read.why, "") << c.name;
        EXPECT_EQ(text, "") << c.name;
    }
}

}  // namespace

}  // namespace fenceloom
