// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_crypto.h"
#include "harness.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace fenceloom {
namespace {

// Checks the helpers for paths, digests, random text, times and file writes, mostly against fixed
// answers. The tests share nothing and can run in any order. Random text has no fixed answer, so
// its length, its alphabet and the difference between two calls are checked instead.
TEST(FileCrypto, ParentOfAPathIsTheFolderItNames)
{
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/etc/nftables.conf", "/etc"}, {"/run/fw/candidate.nft", "/run/fw"}, {"/nftables.conf", "/"},
        {"candidate.nft", "."},         {"state/pending", "state"},           {"/run/fw/", "/run/fw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
}

// Known answers, and parts hashed one after the other as the whole.
TEST(FileCrypto, Sha256OfPartsIsTheDigestOfTheirWhole)
{
    EXPECT_EQ(to_hex(sha256({""})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256({"abc"})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty part adds nothing, and where the parts are cut must not change the digest.
    EXPECT_EQ(sha256({"a", "", "bc"}), sha256({"abc"}));
    // The two differ only in the last byte, so a digest that left out the last part would show.
    EXPECT_NE(sha256({"ab", "c"}), sha256({"abd"}));
}

TEST(FileCrypto, RandomHexHasTheLengthAskedAndDiffersEachTime)
{
    std::string first;
    std::string second;
    // The 32 counts random bytes; each takes two hex digits, hence 64 characters.
    ASSERT_EQ(random_hex(32, first), std::nullopt);
    ASSERT_EQ(random_hex(32, second), std::nullopt);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

TEST(FileCrypto, IsoTimeIsUtcToTheSecond)
{
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00Z");
    // 2000 is divisible by 400 and so has a leap day, unlike 1900.
    EXPECT_EQ(iso_time(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(iso_time(1798082525), "2026-12-24T03:22:05Z");
}

// A shorter text written over a longer one leaves the tail for the caller
// to cut; a descriptor that cannot be written says why.
TEST(FileCrypto, WriteFromStartWritesOverTheBeginning)
{
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "0123456789");
    // Opened without O_TRUNC, so the old digits are still there: "abc" replaces "012" and
    // "3456789" stays.
    const Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(write_from_start(fd.get(), "abc"), std::nullopt);
    EXPECT_EQ(read_file(path), "abc3456789");
    // Writing to a descriptor opened only for reading fails with EBADF, which the message must
    // name.
    const Fd read_only(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const Failure f = write_from_start(read_only.get(), "x");
    ASSERT_TRUE(f);
    EXPECT_NE(f->find("EBADF"), std::string::npos) << *f;
}

}  // namespace
}  // namespace fenceloom
