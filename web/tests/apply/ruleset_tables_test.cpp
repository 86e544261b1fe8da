// SPDX-License-Identifier: GPL-3.0-or-later
// Which tables a ruleset text flushes, defines and deletes, and which of
// the kernel's tables a candidate would therefore remove.

#include "harness.h"
#include "ruleset_tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fenceloom {
namespace {

// One scanned text and what must come of it. The two lists are compared as vectors, so a row also
// fixes the order of the tables, which is the order in which the text first names them.
struct TablesCase {
    const char* what;
    const char* text;
    bool flushes;
    std::vector<TableName> defines;
    std::vector<TableName> deletes;
};

// A statement counts only outside braces, comments and quoted strings. The row with the unclosed
// brace shows the consequence: the flush stands one level deep in a block that never ends, so
// flushes stays false although the word is in the text.
TEST(RulesetTables, TopLevelStatementsAloneDecide)
{
    const TablesCase cases[] = {
        {"empty", "", false, {}, {}},
        {"flush ruleset", "flush ruleset\n", true, {}, {}},
        {"flush ruleset of one family still warns", "flush ruleset ip6\n", true, {}, {}},
        {"flushing one table removes none", "flush table inet f\n", false, {}, {}},
        {"a table block",
         "table inet filter {\n  chain input { type filter hook input priority 0; }\n}\n",
         false,
         {{"inet", "filter"}},
         {}},
        {"no family means ip", "table nat {\n}\n", false, {{"ip", "nat"}}, {}},
        {"add and create",
         "add table ip6 a\ncreate table bridge b\n",
         false,
         {{"ip6", "a"}, {"bridge", "b"}},
         {}},
        {"delete and destroy",
         "delete table inet x; destroy table netdev y\n",
         false,
         {},
         {{"inet", "x"}, {"netdev", "y"}}},
        {"a handle names no table", "delete table inet handle 4\n", false, {}, {}},
        {"quoted name", "table inet \"odd name\" {\n}\n", false, {{"inet", "odd name"}}, {}},
        {"each table once",
         "table inet t {\n}\ntable inet t {\n}\nadd table inet t\n",
         false,
         {{"inet", "t"}},
         {}},
        {"same name, other family",
         "table ip t {\n}\ntable ip6 t {\n}\n",
         false,
         {{"ip", "t"}, {"ip6", "t"}},
         {}},
        {"statements inside braces do not count",
         "table inet t {\n  chain c {\n    # table inet fake {\n    tcp dport 22 accept\n  }\n}\n",
         false,
         {{"inet", "t"}},
         {}},
        {"a comment is no statement", "# flush ruleset\n# table inet c {\n}\n", false, {}, {}},
        {"a word inside a string is no statement", "define x = \"flush ruleset\"\n", false, {}, {}},
        {"statements after a block on the same line",
         "table inet a { }; delete table inet b\n",
         false,
         {{"inet", "a"}},
         {{"inet", "b"}}},
        {"a continued line", "table inet \\\n  cont {\n}\n", false, {{"inet", "cont"}}, {}},
        {"flush after a semicolon", "add table inet a; flush ruleset\n", true, {{"inet", "a"}}, {}},
        {"chains at the top level define no table",
         "add chain inet t c\nadd rule inet t c accept\n",
         false,
         {},
         {}},
        {"an unclosed brace hides the rest", "table inet a {\nflush ruleset\n", false, {{"inet", "a"}}, {}},
    };
    for (const TablesCase& c : cases) {
        // The checks below print only values, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        // The empty list allows no include path; the rows hold no include, so each result comes
        // from the text alone.
        const RulesetTables got = scan_ruleset_tables(c.text, {});
        EXPECT_EQ(got.flushes, c.flushes);
        EXPECT_EQ(got.defines, c.defines);
        EXPECT_EQ(got.deletes, c.deletes);
    }
}

TEST(RulesetTables, IncludesAreScannedOnlyWhereThePolicyAllows)
{
    TempDir dir;
    const std::string allowed = dir.file("allowed");
    std::filesystem::create_directories(allowed);
    // a.nft defines a table and then includes b.nft, which puts the flush two includes below the
    // scanned text.
    write_file(allowed + "/a.nft", "table inet from_a {\n}\ninclude \"" + allowed + "/b.nft\"\n");
    write_file(allowed + "/b.nft", "flush ruleset\n");
    // This file includes itself. The scan has to notice that, or the call for looped below would
    // not return.
    write_file(allowed + "/loop.nft", "table inet looped {\n}\ninclude \"" + allowed + "/loop.nft\"\n");
    // The file lies beside the allowed directory, not in it.
    write_file(dir.file("outside.nft"), "table inet outside {\n}\n");

    const RulesetTables nested = scan_ruleset_tables("include \"" + allowed + "/a.nft\"\n", {allowed});
    EXPECT_TRUE(nested.flushes) << "a flush two includes down";
    EXPECT_EQ(nested.defines, (std::vector<TableName>{{"inet", "from_a"}}));

    // The pattern matches a.nft and b.nft but not loop.nft. b.nft is reached twice here, once by
    // the pattern and once through a.nft.
    const RulesetTables glob = scan_ruleset_tables("include \"" + allowed + "/[ab].nft\"\n", {allowed});
    EXPECT_TRUE(glob.flushes);

    const RulesetTables looped = scan_ruleset_tables("include \"" + allowed + "/loop.nft\"\n", {allowed});
    EXPECT_EQ(looped.defines, (std::vector<TableName>{{"inet", "looped"}})) << "a loop of includes ends";

    // The refused file exists and defines a table, so an empty list can only come from the policy,
    // not from a missing file.
    const RulesetTables refused =
        scan_ruleset_tables("include \"" + dir.file("outside.nft") + "\"\n", {allowed});
    EXPECT_TRUE(refused.defines.empty()) << "a file the policy refuses is not read";
}

// A table is removed when the text flushes the ruleset or deletes that table, unless the same text
// also defines it. Only tables in the kernel's listing can appear, and they come in the listing's
// order.
TEST(RulesetTables, RemovedTablesAreTheKernelsOnesTheCandidateDoesNotKeep)
{
    KernelListing kernel;
    kernel.tables = {{"inet", "mine", {}, {}}, {"inet", "other", {}, {}}, {"ip", "nat", {}, {}}};
    // Joins family and name into one string, so that a failed comparison prints readable names and
    // tables of one name in two families stay apart.
    const auto removed = [&kernel](const char* text) {
        std::vector<std::string> out;
        for (const TableName& t : removed_tables(kernel, scan_ruleset_tables(text, {})))
            out.push_back(t.family + " " + t.name);
        return out;
    };
    using Names = std::vector<std::string>;
    // The flush puts all three kernel tables at risk, and the definition of inet mine takes one
    // back, which leaves two.
    EXPECT_EQ(removed("flush ruleset\ntable inet mine {\n}\n"), (Names{"inet other", "ip nat"}));
    EXPECT_EQ(removed("table inet mine {\n}\n"), Names{}) << "without a flush nothing goes";
    EXPECT_EQ(removed("delete table inet other\n"), Names{"inet other"});
    EXPECT_EQ(removed("delete table inet other\ntable inet other {\n}\n"), Names{})
        << "a table deleted and defined again stays";
    // Defining ip mine does not save inet mine, so all three are listed.
    EXPECT_EQ(removed("flush ruleset\ntable ip mine {\n}\n"), (Names{"inet mine", "inet other", "ip nat"}))
        << "the family is part of the name";
}

}  // namespace
}  // namespace fenceloom
