// SPDX-License-Identifier: GPL-3.0-or-later
// The [web] table on its own.

#include "harness.h"
#include "web_settings.h"

#include <gtest/gtest.h>

namespace fenceloom {

namespace {

// ---- [web]

TEST(WebSettings, AbsentTableOrFileMeansTheDefaults)
{
    // Every key away from its default first, so that a key the reader
    // leaves as it found it shows.
    const char* changed =
        "[web]\nlisten = \"::\"\nuser = \"fw\"\nconfirm_seconds = 5\nsession_idle_seconds = 86400\n"
        "history_keep = 1\nmax_body_bytes = 2048\nidle_timeout_seconds = 300\n";
    // An empty text, a text with other tables only, and one that is no TOML at all: none is a
    // failure of [web], and each must put the defaults back.
    for (const char* text : {"", "[connection]\nport = 1\n", "this is not TOML = = ="}) {
        WebSettings web;
        ASSERT_FALSE(web_settings_from_text(changed, web));
        // Were the changed values equal to the defaults, the comparison after the second read
        // would prove nothing.
        ASSERT_NE(web, WebSettings{});
        EXPECT_FALSE(web_settings_from_text(text, web)) << text;
        EXPECT_EQ(web, WebSettings{}) << text;
    }
    // A file that does not exist is no refusal either.
    const AllSettings all = read_all_settings("/nonexistent/fenceloom");
    EXPECT_FALSE(all.web_refused);
    EXPECT_EQ(all.web, WebSettings{});
}

TEST(WebSettings, TheExampleSettingsFileShowsTheDefaults)
{
    const std::string example = read_file(FENCELOOM_EXAMPLE_SETTINGS);
    ASSERT_NE(example.find("\n[web]\n"), std::string::npos);
    for (const WebKey& key : web_settings_keys()) {
        const std::string line = std::string(key.name) + " = " + key_toml(key, WebSettings{});
        // The line feeds on both sides make this a match of a whole line, so a key that is
        // commented out or carries another value counts as lacking.
        EXPECT_NE(example.find("\n" + line + "\n"), std::string::npos) << "the example lacks " << line;
    }
    WebSettings web;
    // Moved off its default, so that a read that leaves the object alone fails the comparison.
    web.user = "changed";
    ASSERT_FALSE(web_settings_from_text(example, web));
    EXPECT_EQ(web, WebSettings{});
    // The same file with one value changed must read differently, or the
    // comparison above would pass for a table that is never read.
    const std::string changed = example.substr(0, example.find("confirm_seconds = 60")) +
                                "confirm_seconds = 61" +
                                example.substr(example.find("confirm_seconds = 60") + 20);
    // The cut leaves out 20 characters, the length of "confirm_seconds = 60", so the rest of the
    // file follows the new value unchanged.
    ASSERT_FALSE(web_settings_from_text(changed, web));
    EXPECT_EQ(web.confirm_seconds, 61);
}

TEST(WebSettings, EveryKeyIsTakenAtItsExactType)
{
    WebSettings web;
    // confirm_seconds = 5 and history_keep = 1 are the lowest values taken: the next test has 4
    // and 0 refused.
    const char* text =
        "[web]\nlisten = \"::\"\nuser = \"fw\"\nconfirm_seconds = 5\nsession_idle_seconds = 86400\n"
        "history_keep = 1\nmax_body_bytes = 2048\nidle_timeout_seconds = 300\n";
    ASSERT_FALSE(web_settings_from_text(text, web));
    EXPECT_EQ(web.listen, "::");
    EXPECT_EQ(web.user, "fw");
    EXPECT_EQ(web.confirm_seconds, 5);
    EXPECT_EQ(web.session_idle_seconds, 86400);
    EXPECT_EQ(web.history_keep, 1);
    EXPECT_EQ(web.max_body_bytes, 2048u);
    EXPECT_EQ(web.idle_timeout_seconds, 300);
}

TEST(WebSettings, WrongValuesAreRefusedNamingTheKey)
{
    // `reason` is only a part of the expected message, which may say more before and after it.
    struct Case {
        const char* table;
        const char* reason;
    };
    // The ranges are tried one step outside, such as 4 and 3601 for 5 to 3600. The type is exact,
    // so 60.0 is refused although it equals an integer. The largest signed 64-bit number still
    // reads as an integer and must fail on its range. "/etc/nftables.d/../.." is absolute but
    // refused for its dot-dot parts.
    const Case cases[] = {
        {"listen = \"localhost\"", "web.listen must be an IP address"},
        {"listen = \"127.0.0.1:80\"", "web.listen must be an IP address"},
        {"listen = 127", "web.listen must be an IP address"},
        {"user = \"\"", "web.user must be a user name"},
        {"user = 0", "web.user must be a user name"},
        {"confirm_seconds = 4", "web.confirm_seconds is 4, outside 5 to 3600"},
        {"confirm_seconds = 3601", "web.confirm_seconds is 3601, outside 5 to 3600"},
        {"confirm_seconds = 60.0", "web.confirm_seconds must be an integer, not a float"},
        {"confirm_seconds = \"60\"", "web.confirm_seconds must be an integer, not a string"},
        {"session_idle_seconds = 0", "web.session_idle_seconds is 0"},
        {"history_keep = 0", "web.history_keep is 0"},
        {"max_body_bytes = 1023", "web.max_body_bytes is 1023"},
        {"max_body_bytes = 9223372036854775807", "web.max_body_bytes is 9223372036854775807"},
        {"idle_timeout_seconds = -1", "web.idle_timeout_seconds is -1"},
        {"header_timeout_seconds = 0", "web.header_timeout_seconds is 0, outside 1 to 120"},
        {"header_timeout_seconds = 121", "web.header_timeout_seconds is 121, outside 1 to 120"},
        {"session_max_seconds = 59", "web.session_max_seconds is 59, outside 60 to 604800"},
        {"session_max_seconds = 604801", "web.session_max_seconds is 604801, outside 60 to 604800"},
        {"max_connections = 7", "web.max_connections is 7, outside 8 to 65536"},
        {"max_connections_per_address = 0", "web.max_connections_per_address is 0, outside 1 to 65536"},
        {"max_connections_per_address = 65537", "web.max_connections_per_address is 65537"},
        {"include_dirs = \"/etc/nftables.d\"", "web.include_dirs must be a list of absolute directory paths"},
        {"include_dirs = [\"nftables.d\"]", "web.include_dirs must be a list of absolute directory paths"},
        {"include_dirs = [\"/etc/nftables.d/../..\"]", "web.include_dirs must be a list"},
        {"include_dirs = [\"/etc/a\", 5]", "web.include_dirs must be a list"},
        {"idle_timeout = 10", "web.idle_timeout is not a key of [web]"},
    };
    for (const Case& c : cases) {
        WebSettings web;
        const Failure f = web_settings_from_text(std::string("[web]\n") + c.table + "\n", web);
        ASSERT_TRUE(f) << c.table;
        EXPECT_NE(f->find(c.reason), std::string::npos) << *f;
        // 60 is the default, so the rows with 4 and 3601 show that a value is not stored before it
        // is checked.
        EXPECT_EQ(web.confirm_seconds, 60) << "a refused table changed the settings: " << c.table;
    }
    WebSettings web;
    // Here `web` is a plain value instead of a table, so the refusal names the table and no key.
    const Failure f = web_settings_from_text("web = 5\n", web);
    ASSERT_TRUE(f);
    EXPECT_NE(f->find("[web] must be a table"), std::string::npos);
}

// Each row must lead its key to a field of its own: a table that sets every
// key to a value unlike its default reads back as exactly those values, and
// so does the table of the defaults.
TEST(WebSettings, EveryRowReadsBackWhatItPrints)
{
    // No number appears twice, so two rows that led to the same field could not both read back
    // right.
    WebSettings changed;
    changed.listen = "::1";
    changed.user = "fw-web";
    changed.confirm_seconds = 61;
    changed.session_idle_seconds = 901;
    changed.session_max_seconds = 43201;
    changed.history_keep = 101;
    changed.max_body_bytes = 1048577;
    changed.idle_timeout_seconds = 11;
    changed.header_timeout_seconds = 12;
    changed.max_connections = 513;
    changed.max_connections_per_address = 33;
    changed.include_dirs = {"/srv/rules", "/etc/nftables.d"};
    // A key added to the rows but not to the fixture fails here by name, before the round trip
    // could pass without testing it.
    for (const WebKey& key : web_settings_keys())
        EXPECT_NE(key_toml(key, changed), key_toml(key, WebSettings{}))
            << "the fixture leaves " << key.name << " at its default";
    // One round with everything changed, one with the defaults.
    for (const WebSettings& expected : {changed, WebSettings{}}) {
        std::string text = "[web]\n";
        for (const WebKey& key : web_settings_keys())
            text += std::string(key.name) + " = " + key_toml(key, expected) + "\n";
        SCOPED_TRACE(text);
        WebSettings web;
        // Matters in the round of the defaults: a fresh object would equal them even if nothing
        // were read.
        web.user = "before";
        ASSERT_FALSE(web_settings_from_text(text, web));
        EXPECT_EQ(web, expected);
    }
}

// fenceloom-web and fenceloom-user read the file once and take both the
// supervisor's tables and [web] from it; neither reading depends on the
// other being right.
TEST(WebSettings, OneReadGivesBothTheSupervisorsTablesAndWeb)
{
    // One value away from its default, so that settings that were taken can be told from the
    // Settings{} that follows a refusal.
    Settings paths;
    paths.files.test = "/run/fw/candidate.nft";
    const std::string four_tables = settings_toml(paths);
    struct Case {
        const char* what;
        std::string text;
        bool supervisor_takes;
        int confirm_seconds;
        // Null where no refusal of [web] is expected.
        const char* web_refused;
    };
    // The third text lacks the supervisor's tables, which refuses those but still gives 61 for
    // [web]. In the fourth, 1 is out of range, so [web] falls back to 60 while the other tables
    // stand. A syntax error puts both sides at their defaults and is reported only among the
    // supervisor's reasons, so web_refused stays empty.
    const Case cases[] = {
        {"both right", four_tables + "[web]\nconfirm_seconds = 61\n", true, 61, nullptr},
        {"no [web]", four_tables, true, 60, nullptr},
        {"four tables refused, [web] still read", "[web]\nconfirm_seconds = 61\n", false, 61, nullptr},
        {"[web] refused, four tables still read", four_tables + "[web]\nconfirm_seconds = 1\n", true, 60,
         "settings: web.confirm_seconds is 1, outside 5 to 3600"},
        {"not TOML: every table at its defaults", four_tables + "[web]\nconfirm_seconds = = 61\n", false, 60,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("fenceloom"), c.text);
        const AllSettings all = read_all_settings(dir.file("fenceloom").c_str());
        EXPECT_EQ(all.check.reasons.empty(), c.supervisor_takes);
        // A refusal leaves plain defaults and not a mixture with the values that were right.
        EXPECT_EQ(all.check.settings, c.supervisor_takes ? paths : Settings{});
        EXPECT_EQ(all.web.confirm_seconds, c.confirm_seconds);
        // Both sides become text, so a null pointer is never compared as a string.
        EXPECT_EQ(all.web_refused.value_or("none"), c.web_refused ? c.web_refused : "none");
    }
}

// The page's [web] entries are written by hand but must say what the rows
// say: the same keys in the same order, each tagged with its default and
// range and opened by its one-line meaning.
TEST(WebSettings, ManualPageDescribesEveryKeyAsTheReaderKnowsIt)
{
    // Of each entry the first line is the tag and the second the meaning; later lines are free and
    // not compared.
    const std::vector<std::vector<std::string>> entries =
        manual_entries(read_file(FENCELOOM_WEB_PAGE), "SETTINGS");
    std::vector<std::string> documented;
    // An entry without a second line gets a placeholder, which keeps the index in range and shows
    // up in the comparison.
    for (const std::vector<std::string>& entry : entries)
        documented.push_back(entry.size() < 2 ? "(no text)" : entry[0] + "\n" + entry[1]);
    std::vector<std::string> expected;
    for (const WebKey& key : web_settings_keys()) {
        // The assignment contains spaces and has to stay one argument, because .BR switches
        // between bold and roman from one argument to the next.
        const std::string assignment =
            roff_argument(std::string(key.name) + " = " + key_toml(key, WebSettings{}));
        // Only integer keys have a range to print: confirm_seconds gets " (5 to 3600)" behind its
        // assignment, while a text or a list is tagged with .B alone.
        const bool number = key.place.kind == KeyKind::integer;
        expected.push_back((number ? ".BR " + assignment + " \" (" + std::to_string(key.rule.low) + " to " +
                                         std::to_string(key.rule.high) + ")\""
                                   : ".B " + assignment) +
                           "\n" + std::string(key.meaning));
    }
    // Comparing the whole lists also catches a missing entry, one too many, and a different order.
    EXPECT_EQ(documented, expected);
}

}  // namespace

}  // namespace fenceloom
