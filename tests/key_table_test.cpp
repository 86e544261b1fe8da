// SPDX-License-Identifier: GPL-3.0-or-later
#include "key_table.h"
#include "settings_document.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

// The lower level of the test record. Its defaults lie inside the ranges that the rows below set,
// so a default Sample can be printed and taken back like any other.
struct Limits {
    int most = 5;
    std::size_t bytes = 1024;

    // Comparing whole records lets a test notice a row that wrote to some member other than its
    // own.
    bool operator==(const Limits&) const = default;
};

// A record of every kind a row can hold, one of them a level down, as the
// supervisor's tables nest theirs.
struct Sample {
    // The defaults are not empty, so taking "" or [] makes a visible change and can't pass for a
    // row that stored nothing.
    std::string name = "default";
    std::vector<std::string> dirs = {"/default"};
    Limits limits;

    bool operator==(const Sample&) const = default;
};

// An empty string is refused too, as it has no first character to match.
bool is_absolute(const std::string& text)
{
    return text.starts_with('/');
}

// "dirs" and "paths" store into the same member under the same check and differ only in `refusal`.
// With it, the fixed text is the whole message; without it, the message says what kind of value
// was found. "most" and "bytes" reach their member through two steps, first `limits`, then the
// field inside it.
constexpr KeyRow<Sample> rows[] = {
    {.table = "t", .name = "name", .place = at<&Sample::name>},
    {.table = "t", .name = "dirs", .place = at<&Sample::dirs>, .rule = {.valid = is_absolute}},
    {.table = "t",
     .name = "paths",
     .place = at<&Sample::dirs>,
     .rule = {.valid = is_absolute, .refusal = "must be a list of absolute paths"}},
    {.table = "t",
     .name = "most",
     .place = at<&Sample::limits, &Limits::most>,
     .rule = {.low = -3, .high = 7}},
    {.table = "t",
     .name = "bytes",
     .place = at<&Sample::limits, &Limits::bytes>,
     .rule = {.low = 1, .high = std::int64_t{1} << 40}},
};

// An unknown name marks the test as failed but still returns the first row, because the caller
// needs a valid reference to go on with.
const KeyRow<Sample>& row(std::string_view name)
{
    for (const KeyRow<Sample>& r : rows)
        if (r.name == name)
            return r;
    ADD_FAILURE() << "no row " << name;
    return rows[0];
}

// `value` (TOML) taken as the named row's value into a default Sample.
Failure take_into(Sample& sample, std::string_view name, const std::string& value)
{
    // `root` owns the parsed node, so it has to live until take_key returns. The lookup of "v"
    // can't come back null, since the text parsed always assigns that key.
    const toml::table root = toml::parse("v = " + value);
    return take_key(row(name), *root.get("v"), sample);
}

TEST(KeyTable, TakesEachKindExactlyAndSaysWhyNot)
{
    struct Case {
        const char* row;
        std::string value;
        // Nothing here means the value must be accepted; otherwise the message has to match in
        // full.
        std::optional<std::string> refusal;
        Sample expected;
    };
    // Builds an expected record from the defaults plus one edit, so each accepted case also states
    // that the other members stay as they were.
    const auto with = [](auto edit) {
        Sample s;
        edit(s);
        return s;
    };
    // Both ends of a range belong to it: 7 and -3 are taken, 8 and -4 refused. 7.0 is refused for
    // its type, though its value would fit.
    const Case cases[] = {
        {"name", "\"x\"", std::nullopt, with([](Sample& s) { s.name = "x"; })},
        {"name", "\"\"", std::nullopt, with([](Sample& s) { s.name = ""; })},
        {"name", "5", "must be a string, not an integer", {}},
        {"name", "[\"x\"]", "must be a string, not an array", {}},
        {"dirs", "[\"/x\", \"/y\"]", std::nullopt, with([](Sample& s) {
             s.dirs = {"/x", "/y"};
         })},
        {"dirs", "[]", std::nullopt, with([](Sample& s) { s.dirs = {}; })},
        {"dirs", "\"/x\"", "must be an array of strings, not a string", {}},
        {"dirs",
         "[\"/x\", 5]",
         "must be an array of strings, and an item must be a string, not an integer",
         {}},
        {"dirs",
         "[\"/x\", \"y\"]",
         "must be an array of strings, and an item is not a value this key takes",
         {}},
        {"paths", "[\"/x\", \"y\"]", "must be a list of absolute paths", {}},
        {"paths", "\"/x\"", "must be a list of absolute paths", {}},
        {"paths", "[1]", "must be a list of absolute paths", {}},
        {"most", "7", std::nullopt, with([](Sample& s) { s.limits.most = 7; })},
        {"most", "-3", std::nullopt, with([](Sample& s) { s.limits.most = -3; })},
        {"most", "8", "is 8, outside -3 to 7", {}},
        {"most", "-4", "is -4, outside -3 to 7", {}},
        {"most", "7.0", "must be an integer, not a float", {}},
        {"most", "\"7\"", "must be an integer, not a string", {}},
        {"most", "true", "must be an integer, not a boolean", {}},
        {"bytes", "1099511627776", std::nullopt,
         with([](Sample& s) { s.limits.bytes = std::size_t{1} << 40; })},
        {"bytes", "0", "is 0, outside 1 to 1099511627776", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " = " + c.value);
        Sample sample;
        const Failure f = take_into(sample, c.row, c.value);
        EXPECT_EQ(f, c.refusal);
        // Refused cases expect the default Sample, so a refusal must leave the record untouched.
        // For ["/x", "y"] that means the good first item must not have been stored.
        EXPECT_EQ(sample, c.expected);
    }
}

// What a row prints must read back as the value printed, text that needs
// escaping included, and the printed lines are what the checker shows.
TEST(KeyTable, PrintedValuesReadBackAsTheSameRecord)
{
    Sample odd;
    odd.name = "a\"b\\c\td\x01\x7F\xC3\xA9";
    odd.dirs = {"/with \"quotes\"", "/x"};
    odd.limits = {.most = -3, .bytes = std::size_t{1} << 40};
    for (const Sample& printed : {Sample{}, odd}) {
        Sample taken;
        // Each starting value differs from that member in both printed records, so a member that
        // no row filled would fail the final comparison.
        taken.name = "before";
        taken.dirs = {};
        taken.limits = {.most = 0, .bytes = 1};
        for (const KeyRow<Sample>& r : rows) {
            SCOPED_TRACE(key_name(r) + " = " + key_toml(r, printed));
            EXPECT_EQ(take_into(taken, r.name, key_toml(r, printed)), std::nullopt);
        }
        EXPECT_EQ(taken, printed);
    }
    // One line per row, in the order of the table. The list appears twice because "dirs" and
    // "paths" print the same member.
    EXPECT_EQ(keys_toml(std::span<const KeyRow<Sample>>(rows), odd),
              "t.name = \"a\\\"b\\\\c\\u0009d\\u0001\\u007F\xC3\xA9\"\n"
              "t.dirs = [\"/with \\\"quotes\\\"\", \"/x\"]\n"
              "t.paths = [\"/with \\\"quotes\\\"\", \"/x\"]\n"
              "t.most = -3\n"
              "t.bytes = 1099511627776\n");
}

}  // namespace

}  // namespace fenceloom
