// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the kernel's listing: what is shown of it, what counts as a
// change of its structure, and the plain sentence for every listing that
// cannot be used.

#include "harness.h"
#include "kernel_listing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace fenceloom {
namespace {

// nft -j list ruleset, cut down: a table with a base chain, two rules (one
// counting), a set with elements, and a table of another program.
std::string listing_json(const std::string& packets = "0", const std::string& elements = "\"10.0.0.1\"",
                         const std::string& port = "22")
{
    return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "filter", "handle": 1}},
 {"set": {"family": "inet", "name": "blocked", "table": "filter", "type": "ipv4_addr", "handle": 3,
          "elem": [)" +
           elements + R"(]}},
 {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter",
            "hook": "input", "prio": 0, "policy": "drop"}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 2,
           "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
                               "right": )" +
           port + R"(}},
                    {"counter": {"packets": )" +
           packets + R"(, "bytes": 0}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 4, "comment": "no bad",
           "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}},
                               "right": "@blocked"}}, {"drop": null}]}},
 {"table": {"family": "ip", "name": "docker", "handle": 7}},
 {"chain": {"family": "ip", "table": "docker", "name": "fwd", "handle": 1}}
]})";
}

TEST(KernelListing, TablesChainsRulesAndSetsAreShownWithoutElements)
{
    const KernelListing listing = parse_listing(listing_json());
    ASSERT_EQ(listing.problem, "");
    ASSERT_EQ(listing.tables.size(), 2u);
    const KernelTable& filter = listing.tables[0];
    EXPECT_EQ(filter.family, "inet");
    EXPECT_EQ(filter.name, "filter");
    ASSERT_EQ(filter.chains.size(), 1u);
    const KernelChain& input = filter.chains[0];
    EXPECT_EQ(input.type, "filter");
    EXPECT_EQ(input.hook, "input");
    EXPECT_EQ(input.priority, 0);
    EXPECT_EQ(input.policy, "drop");
    EXPECT_EQ(input.rules, (std::vector<std::string>{"tcp dport 22 counter accept",
                                                     "ip saddr @blocked drop comment \"no bad\""}));
    ASSERT_EQ(filter.sets.size(), 1u);
    EXPECT_EQ(filter.sets[0].name, "blocked");
    EXPECT_EQ(filter.sets[0].type, "ipv4_addr");
    EXPECT_EQ(listing.structure.find("10.0.0.1"), std::string::npos) << "elements are never kept";
    EXPECT_EQ(listing.tables[1].name, "docker");
    EXPECT_EQ(listing.tables[1].chains.at(0).hook, "") << "a regular chain has no hook";
}

TEST(KernelListing, StructureIgnoresCountersElementsAndHandlesButNotRules)
{
    const std::string base = parse_listing(listing_json()).structure;
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(parse_listing(listing_json("12345")).structure, base) << "a counter counted";
    EXPECT_EQ(parse_listing(listing_json("0", "\"10.0.0.1\", \"10.0.0.2\"")).structure, base)
        << "another program added a set element";
    std::string renumbered = listing_json();
    renumbered.replace(renumbered.find("\"handle\": 4"), 11, "\"handle\": 9");
    EXPECT_EQ(parse_listing(renumbered).structure, base) << "handles differ";
    EXPECT_NE(parse_listing(listing_json("0", "\"10.0.0.1\"", "23")).structure, base) << "a rule changed";
    std::string extra = listing_json();
    extra.insert(extra.rfind(']'), R"(, {"table": {"family": "inet", "name": "added", "handle": 9}})");
    EXPECT_NE(parse_listing(extra).structure, base) << "a table added";
}

TEST(KernelListing, UnusableListingsGiveASentence)
{
    TempDir dir;
    write_file(dir.file("good.json"), listing_json());
    write_file(dir.file("damaged.json"), listing_json().substr(0, 300));
    write_file(dir.file("not-nft.json"), R"({"something": []})");
    write_file(dir.file("deep.json"), std::string(100000, '[') + std::string(100000, ']'));
    write_file(dir.file("large.json"), listing_json() + std::string(3 << 19, ' '));
    mkdir(dir.file("directory.json").c_str(), 0755);

    const KernelListing good = read_listing(dir.file("good.json"));
    EXPECT_EQ(good.problem, "");
    EXPECT_GT(good.taken, 1'700'000'000) << "the file's time";

    const struct {
        const char* file;
        std::size_t limit;
        const char* sentence;
    } cases[] = {
        {"missing.json", max_listing_bytes, "There is no listing of the kernel's ruleset yet."},
        {"damaged.json", max_listing_bytes, "The kernel's listing is damaged: it is not nft's JSON."},
        {"not-nft.json", max_listing_bytes, "The kernel's listing is damaged: it is not nft's JSON."},
        {"deep.json", max_listing_bytes, "The kernel's listing is damaged: it is not nft's JSON."},
        {"directory.json", max_listing_bytes, "The kernel's listing is not a regular file."},
        {"large.json", 2 << 20, nullptr},
        {"large.json", 1 << 20, "The kernel's listing is larger than 1 MiB, more than this server reads."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const KernelListing got = read_listing(dir.file(c.file), c.limit);
        EXPECT_EQ(got.problem, c.sentence ? c.sentence : "");
        if (c.sentence) {
            EXPECT_TRUE(got.tables.empty());
        }
    }
}

}  // namespace
}  // namespace fenceloom
