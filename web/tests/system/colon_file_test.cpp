// SPDX-License-Identifier: GPL-3.0-or-later
// The colon-separated files beneath the accounts and the tokens: how lines
// and fields are cut, where a refusal is named, and what a write leaves.
#include "colon_file.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fenceloom {

namespace {

using Lines = std::vector<std::vector<std::string>>;

// Every line's fields as read, or the failure.
Failure read_lines(const std::string& path, Lines& lines, std::size_t limit = 1000)
{
    // Emptied first, so that a test can reuse one Lines for several reads and a read that hands
    // over no line leaves nothing of the one before.
    lines.clear();
    return read_colon_file(path, limit, [&](const std::vector<std::string_view>& fields) {
        // The fields come as views, so they are copied into strings that outlive the callback.
        lines.emplace_back(fields.begin(), fields.end());
        return Failure();
    });
}

TEST(ColonFile, LinesAndFieldsAreCutAtEveryLineFeedAndColon)
{
    struct Case {
        const char* text;
        Lines lines;
    };
    // An empty file has no line at all, while an empty line counts as one line with a single empty
    // field. Only the line feed cuts lines, so a carriage return stays in the last field.
    const Case cases[] = {
        {"", {}},
        {"a:b\n", {{"a", "b"}}},
        // An editor may leave the last line without its line feed.
        {"a:b\nc:d", {{"a", "b"}, {"c", "d"}}},
        {"a::b:\n", {{"a", "", "b", ""}}},
        {"plain\n\n", {{"plain"}, {""}}},
        {"a:b\r\n", {{"a", "b\r"}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.file("f"), c.text);
        Lines lines;
        ASSERT_EQ(read_lines(dir.file("f"), lines), std::nullopt) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

TEST(ColonFile, AMissingFileHasNoLinesAndOthersThatCannotBeReadFail)
{
    TempDir dir;
    Lines lines;
    EXPECT_EQ(read_lines(dir.file("missing"), lines), std::nullopt);
    EXPECT_TRUE(lines.empty());

    // 2000 bytes against the default limit of 1000 in read_lines.
    write_file(dir.file("big"), std::string(2000, 'a'));
    EXPECT_TRUE(read_lines(dir.file("big"), lines).has_value()) << "a file over the limit";
    write_file(dir.file("target"), "a:b\n");
    // The target is a well-formed file within the limit, so a failure below can only come from the
    // link.
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(read_lines(dir.file("link"), lines).has_value()) << "a symbolic link";
}

TEST(ColonFile, TheFirstRefusedLineEndsTheReadNamedByItsNumber)
{
    TempDir dir;
    write_file(dir.file("f"), "good\nbad\nnever\n");
    std::vector<std::string> seen;
    // The callback returns only the end of the sentence. The reader puts the path and the line
    // number, counted from 1, in front of it.
    const Failure f = read_colon_file(dir.file("f"), 1000, [&](const std::vector<std::string_view>& fields) {
        seen.emplace_back(fields[0]);
        return fields[0] == "bad" ? Failure("is not good") : Failure();
    });
    EXPECT_EQ(f, dir.file("f") + ": line 2 is not good");
    EXPECT_EQ(seen, (std::vector<std::string>{"good", "bad"}));
}

TEST(ColonFile, WrittenRecordsReadBackWithTheirRights)
{
    TempDir dir;
    const std::string path = dir.file("f");
    // The records are not in alphabetical order and the first ends in an empty field: the write
    // must keep the order, and the trailing colon must bring the empty field back on reading.
    const Lines written = {{"zed", "x$y", ""}, {"amy"}};
    ASSERT_EQ(write_colon_file(path, written, 4321), std::nullopt);
    EXPECT_EQ(read_file(path), "zed:x$y:\namy\n");
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // would show too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4321u);
    Lines read;
    ASSERT_EQ(read_lines(path, read), std::nullopt);
    EXPECT_EQ(read, written);
}

}  // namespace

}  // namespace fenceloom
