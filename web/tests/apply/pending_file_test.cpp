// SPDX-License-Identifier: GPL-3.0-or-later
// The pending file on its own: records read back, damage reads as unknown.

#include "harness.h"
#include "pending_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fenceloom {
namespace {

TEST(PendingFile, RecordsReadBackAndDamageReadsAsUnknown)
{
    TempDir dir;
    const std::string path = dir.file("pending");
    EXPECT_EQ(read_pending_file(path).state, PendingState::unknown);
    EXPECT_TRUE(read_pending_file(path).missing);
    PendingFile file;
    ASSERT_FALSE(open_pending_file(path, file));
    EXPECT_EQ(read_pending_file(path).state, PendingState::unknown) << "a new file says nothing";
    const Pending pending{17, 1797000000, "flush ruleset\ntable inet t {\n}\n"};
    ASSERT_FALSE(write_pending(file, pending));
    PendingRead read = read_pending_file(path);
    ASSERT_EQ(read.state, PendingState::waiting);
    EXPECT_EQ(read.pending.id, 17);
    EXPECT_EQ(read.pending.confirm_by, 1797000000);
    EXPECT_EQ(read.pending.previous, pending.previous);
    struct stat seen {};
    ASSERT_EQ(stat(path.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0600u);
    const std::string record = read_file(path);

    ASSERT_FALSE(clear_pending(file));
    EXPECT_EQ(read_pending_file(path).state, PendingState::none);
    // A clear cut short by a crash: the new start, the old record's tail.
    write_file(path, "fenceloom pending apply\nnone\n" + record.substr(29), 0600);
    EXPECT_EQ(read_pending_file(path).state, PendingState::none);

    // The candidate's digest is part of the checked record, and a record
    // as earlier versions wrote it, with no digest, still reads.
    Pending named = pending;
    named.candidate_sha256 = ruleset_sha256("after\n");
    ASSERT_FALSE(write_pending(file, named));
    read = read_pending_file(path);
    ASSERT_EQ(read.state, PendingState::waiting);
    EXPECT_EQ(read.pending.candidate_sha256,
              "7b9a72466d3960eb2aacccfc848939453490db0678bd4725def3f789b891c919");
    const std::string earlier =
        "fenceloom pending apply\nwaiting id=17 confirm_by=1797000000 bytes=7 "
        "sha256=54eedad664e01d396ed752576ecd5081192c9d94b8fbbd1a3193f409f5e4cae9\nbefore\n";
    write_file(path, earlier, 0600);
    read = read_pending_file(path);
    ASSERT_EQ(read.state, PendingState::waiting) << read.why;
    EXPECT_EQ(read.pending.previous, "before\n");
    EXPECT_EQ(read.pending.candidate_sha256, "");
    ASSERT_FALSE(write_pending(file, named));
    std::string other_candidate = read_file(path);
    other_candidate[other_candidate.find(" candidate=") + 11] ^= 1;

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string changed = record;
    changed[changed.size() - 3] ^= 1;
    const Case damaged[] = {
        {"cut short", record.substr(0, record.size() - 1)},
        {"a byte of the ruleset changed", changed},
        {"another file", "flush ruleset\n"},
        {"empty", ""},
        {"the id changed", std::string(record).replace(record.find("id=17"), 5, "id=18")},
        {"the candidate's digest changed", other_candidate},
    };
    for (const Case& c : damaged) {
        write_file(path, c.bytes, 0600);
        EXPECT_EQ(read_pending_file(path).state, PendingState::unknown) << c.name;
    }
}

}  // namespace
}  // namespace fenceloom
