// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's units on their own: the [web] table, sessions, the
// sign-in throttle.

#include "harness.h"
#include "sessions.h"
#include "throttle.h"
#include "web_settings.h"

#include <gtest/gtest.h>

#include <thread>

namespace fenceloom {

namespace {

// ---- [web]

TEST(WebSettings, AbsentTableOrFileMeansTheDefaults)
{
    // No table, another table only, and text that does not parse are treated alike: no failure,
    // and defaults in place.
    for (const char* text : {"", "[connection]\nport = 1\n", "this is not TOML = = ="}) {
        WebSettings web;
        // The user is set to something else first because the reader has to overwrite old values.
        // A reader that merely returned early would leave "changed" behind and fail the check
        // below.
        web.user = "changed";
        EXPECT_FALSE(web_settings_from_text(text, web)) << text;
        EXPECT_EQ(web.user, "fenceloom") << text;
        EXPECT_EQ(web.listen, "127.0.0.1");
        EXPECT_EQ(web.confirm_seconds, 60);
        EXPECT_EQ(web.session_idle_seconds, 900);
        EXPECT_EQ(web.history_keep, 100);
        EXPECT_EQ(web.max_body_bytes, 1048576u);
        EXPECT_EQ(web.idle_timeout_seconds, 10);
    }
    // A path that does not exist counts as an absent table, not a refused one, so web_refused
    // stays empty.
    const AllSettings all = read_all_settings("/nonexistent/fenceloom");
    EXPECT_FALSE(all.web_refused);
    EXPECT_EQ(all.web.user, "fenceloom");
}

TEST(WebSettings, TheExampleSettingsFileShowsTheDefaults)
{
    const std::string example = read_file(FENCELOOM_EXAMPLE_SETTINGS);
    // The newline on both sides makes this match a line holding nothing but the header. A mention
    // of [web] inside a comment line does not count.
    ASSERT_NE(example.find("\n[web]\n"), std::string::npos);
    for (const WebKey& key : web_settings_keys()) {
        // The expected line comes from the row itself and a default-built WebSettings, so changing
        // a default without editing the example file fails here.
        const std::string line = std::string(key.name) + " = " + web_settings_value(key, WebSettings{});
        // Matching from newline to newline compares whole lines. A commented-out "#
        // confirm_seconds = 60" or a longer "confirm_seconds = 600" does not pass for
        // "confirm_seconds = 60".
        EXPECT_NE(example.find("\n" + line + "\n"), std::string::npos) << "the example lacks " << line;
    }
    WebSettings web;
    web.user = "changed";
    ASSERT_FALSE(web_settings_from_text(example, web));
    EXPECT_EQ(web, WebSettings{});
    // The same file with one value changed must read differently, or the
    // comparison above would pass for a table that is never read.
    const std::string changed = example.substr(0, example.find("confirm_seconds = 60")) +
                                "confirm_seconds = 61" +
                                example.substr(example.find("confirm_seconds = 60") + 20);
    // The splice skips 20 characters because "confirm_seconds = 60" is 20 long: 15 for the key, 3
    // for " = " and 2 for the number. The rest of the file is unchanged, so only this value can
    // differ.
    ASSERT_FALSE(web_settings_from_text(changed, web));
    EXPECT_EQ(web.confirm_seconds, 61);
}

TEST(WebSettings, EveryKeyIsTakenAtItsExactType)
{
    // Several values sit on the edge of what is accepted. For example, confirm_seconds = 5 is the
    // lowest allowed, and history_keep = 1 is one above the refused 0.
    WebSettings web;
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
    struct Case {
        const char* table;
        const char* reason;
    };
    // Rows cover wrong type, wrong form, values next to a bound, and an unknown key. 60.0 is
    // refused although it equals a whole number, because a TOML float is not converted. An
    // include_dirs list is refused for one bad element, even when the others are good.
    const Case cases[] = {
        {"listen = \"localhost\"", "web.listen must be an IP address"},
        {"listen = \"127.0.0.1:80\"", "web.listen must be an IP address"},
        {"listen = 127", "web.listen must be an IP address"},
        {"user = \"\"", "web.user must be a user name"},
        {"user = 0", "web.user must be a user name"},
        {"confirm_seconds = 4", "web.confirm_seconds is 4, outside 5 to 3600"},
        {"confirm_seconds = 3601", "web.confirm_seconds is 3601, outside 5 to 3600"},
        {"confirm_seconds = 60.0", "web.confirm_seconds must be an integer"},
        {"confirm_seconds = \"60\"", "web.confirm_seconds must be an integer"},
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
        // Each row is the sole entry under its own [web] header, so the refusal can come only from
        // that entry.
        const Failure f = web_settings_from_text(std::string("[web]\n") + c.table + "\n", web);
        ASSERT_TRUE(f) << c.table;
        // The reason is looked for as a substring, which is why some rows stop before the range or
        // the end of the sentence.
        EXPECT_NE(f->find(c.reason), std::string::npos) << *f;
        // This bites hardest in the rows that set confirm_seconds themselves: after a refused 4 or
        // 3601 the field must still read 60, so no value may be stored ahead of the refusal.
        EXPECT_EQ(web.confirm_seconds, 60) << "a refused table changed the settings: " << c.table;
    }
    WebSettings web;
    // Here web exists at the top level but as an integer. That is a refusal, unlike a missing
    // table, which quietly gives the defaults.
    const Failure f = web_settings_from_text("web = 5\n", web);
    ASSERT_TRUE(f);
    EXPECT_NE(f->find("[web] must be a table"), std::string::npos);
}

// Each row must lead its key to a field of its own: a table that sets every
// key to a value unlike its default reads back as exactly those values, and
// so does the table of the defaults.
TEST(WebSettings, EveryRowReadsBackWhatItPrints)
{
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
    // This guards the fixture. A row added to web_settings_keys() without a changed value above
    // fails here, since the round trip could not show that its key reaches its own field.
    for (const WebKey& key : web_settings_keys())
        EXPECT_NE(web_settings_value(key, changed), web_settings_value(key, WebSettings{}))
            << "the fixture leaves " << key.name << " at its default";
    // The changed set catches two rows sharing a field: both would print the same value, and the
    // field left out would read back at its default. The default set shows that printed defaults
    // are themselves accepted by the reader.
    for (const WebSettings& expected : {changed, WebSettings{}}) {
        std::string text = "[web]\n";
        for (const WebKey& key : web_settings_keys())
            text += std::string(key.name) + " = " + web_settings_value(key, expected) + "\n";
        SCOPED_TRACE(text);
        WebSettings web;
        // "before" differs from the user in both expected sets, so equality below proves that the
        // field was written.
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
    Settings paths;
    // One path is moved off its default so that settings read from the file can be told from a
    // default-built Settings. Without it the comparison below would hold even if the supervisor's
    // tables were ignored.
    paths.files.test = "/run/fw/candidate.nft";
    const std::string four_tables = settings_toml(paths);
    struct Case {
        const char* what;
        std::string text;
        bool supervisor_takes;
        int confirm_seconds;
        const char* web_refused;
    };
    // The last row differs from the one before it: a refused value keeps the supervisor's tables,
    // but a syntax error anywhere loses them too, since nothing can be parsed. In that case
    // web_refused stays empty and the complaint appears in check.reasons alone.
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
        EXPECT_EQ(all.check.settings, c.supervisor_takes ? paths : Settings{});
        EXPECT_EQ(all.web.confirm_seconds, c.confirm_seconds);
        // An empty web_refused and a null expectation both become "none", so one comparison covers
        // the presence of a refusal and its exact text.
        EXPECT_EQ(all.web_refused.value_or("none"), c.web_refused ? c.web_refused : "none");
    }
}

// The page's [web] entries are written by hand but must say what the rows
// say: the same keys in the same order, each tagged with its default and
// range and opened by its one-line meaning.
TEST(WebSettings, ManualPageDescribesEveryKeyAsTheReaderKnowsIt)
{
    const std::vector<std::vector<std::string>> entries =
        manual_entries(read_file(FENCELOOM_WEB_PAGE), "SETTINGS");
    std::vector<std::string> documented;
    // An entry needs a tag line and a meaning line. A shorter one becomes "(no text)", which keeps
    // entry[1] in range and shows up as a mismatch rather than a crash.
    for (const std::vector<std::string>& entry : entries)
        documented.push_back(entry.size() < 2 ? "(no text)" : entry[0] + "\n" + entry[1]);
    std::vector<std::string> expected;
    for (const WebKey& key : web_settings_keys()) {
        const std::string assignment =
            roff_argument(std::string(key.name) + " = " + web_settings_value(key, WebSettings{}));
        // A row with an integer or size member is numeric and has a range to print. For
        // confirm_seconds the tag ends in "(5 to 3600)", set in roman after the bold assignment by
        // .BR; other rows use plain .B.
        const bool number = key.integer != nullptr || key.size != nullptr;
        expected.push_back((number ? ".BR " + assignment + " \" (" + std::to_string(key.low) + " to " +
                                         std::to_string(key.high) + ")\""
                                   : ".B " + assignment) +
                           "\n" + std::string(key.meaning));
    }
    // Comparing the whole vectors catches a missing entry, an extra one and a wrong order as well
    // as wrong text.
    EXPECT_EQ(documented, expected);
}

// ---- sessions

TEST(Sessions, TokenFindsItsSessionUntilSignOut)
{
    Sessions sessions;
    std::string token;
    Session started;
    ASSERT_FALSE(start_session(sessions, "admin", "hash", token, started));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(started.csrf.size(), 64u);
    // The csrf value must not equal the token, since knowing one would then give the other.
    EXPECT_NE(token, started.csrf);

    Session found;
    EXPECT_EQ(find_session(sessions, token, found), SessionState::signed_in);
    EXPECT_EQ(found.user, "admin");
    EXPECT_EQ(found.csrf, started.csrf);
    EXPECT_EQ(found.account_hash, "hash");
    // One character short is enough to miss: a lookup needs the whole token, and a partial or
    // empty one is unknown rather than an error.
    EXPECT_EQ(find_session(sessions, token.substr(1), found), SessionState::unknown);
    EXPECT_EQ(find_session(sessions, "", found), SessionState::unknown);
    for (const auto& [digest, session] : sessions.by_digest)
        EXPECT_NE(digest, token) << "the token itself is kept";

    end_session(sessions, token);
    // A session that was signed out reads as unknown. The expired state is kept for sessions that
    // ran out of time.
    EXPECT_EQ(find_session(sessions, token, found), SessionState::unknown);
}

TEST(Sessions, IdleSessionsExpireOnceAndUseRenewsThem)
{
    Sessions sessions;
    sessions.idle = std::chrono::seconds(1);
    std::string idle_token, busy_token;
    Session session;
    ASSERT_FALSE(start_session(sessions, "a", "h", idle_token, session));
    ASSERT_FALSE(start_session(sessions, "b", "h", busy_token, session));
    // Three uses 400 ms apart span at least 1.2 s, longer than the 1 s idle limit, while each gap
    // stays below it. The busy session lives only if every find_session restarts its idle time.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(find_session(sessions, busy_token, session), SessionState::signed_in);
    }
    // The idle token was last touched when it was started, at least 1.2 s ago. This first lookup
    // reports the expiry and removes the session, so the next one finds nothing.
    EXPECT_EQ(find_session(sessions, idle_token, session), SessionState::expired);
    EXPECT_EQ(find_session(sessions, idle_token, session), SessionState::unknown)
        << "an expired session is gone";
}

TEST(Sessions, TheTableIsBoundedAndDropsTheLeastRecentlyUsed)
{
    Sessions sessions;
    sessions.max_count = 3;
    std::vector<std::string> tokens(4);
    Session session;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(start_session(sessions, "u" + std::to_string(i), "h", tokens[i], session));
    // Using the first makes the second the least recently used.
    EXPECT_EQ(find_session(sessions, tokens[0], session), SessionState::signed_in);
    // A full table does not refuse a sign-in: the fourth start succeeds and pushes out u1, because
    // u0 was used after it and u2 was started after it.
    ASSERT_FALSE(start_session(sessions, "u3", "h", tokens[3], session));
    EXPECT_EQ(sessions.by_digest.size(), 3u);
    EXPECT_EQ(find_session(sessions, tokens[1], session), SessionState::unknown);
    for (int i : {0, 2, 3})
        EXPECT_EQ(find_session(sessions, tokens[i], session), SessionState::signed_in) << i;
}

TEST(Sessions, BusySessionsStillEndAtTheirAbsoluteLifetime)
{
    Sessions sessions;
    // The idle limit is far longer than the test, so max_age alone can end the session.
    sessions.idle = std::chrono::seconds(60);
    sessions.max_age = std::chrono::seconds(1);
    std::string token;
    Session session;
    ASSERT_FALSE(start_session(sessions, "a", "h", token, session));
    // The lookups fall at about 250, 500 and 750 ms, inside the 1 s lifetime with some slack for a
    // slow machine. The further 400 ms sleep takes the age to at least 1.15 s, though the last use
    // is well within the idle limit.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(find_session(sessions, token, session), SessionState::signed_in);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(find_session(sessions, token, session), SessionState::expired) << "use renewed the lifetime";
}

// ---- throttle

using fenceloom::Admission;
using fenceloom::Refusal;
using fenceloom::Throttle;
using Clock = std::chrono::steady_clock;
// Throttle calls take their time as an argument. Counting from one fixed point lets these tests
// step through minutes without sleeping.
const Clock::time_point t0 = Clock::now();

Clock::time_point at(double seconds)
{
    // Going through a double keeps fractions such as 0.5 s, which the cast then turns into the
    // clock's own ticks.
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// An attempt admitted at `when` whose password was wrong.
void wrong_try(Throttle& throttle, const std::string& address, const std::string& user,
               Clock::time_point when)
{
    const Admission admitted = begin_attempt(throttle, address, user, when);
    // ASSERT_EQ returns from this helper alone, not from the calling test. A refused attempt is
    // therefore not ended, which is right, as there is no running check to end.
    ASSERT_EQ(admitted.refusal, Refusal::none) << user << " from " << address;
    end_attempt(throttle, address, user, false, when);
}

// The wait an attempt at `when` is told, or 0 when it is admitted (and
// then its password was right).
long long wait_at(Throttle& throttle, const std::string& address, const std::string& user,
                  Clock::time_point when)
{
    const Admission admitted = begin_attempt(throttle, address, user, when);
    if (admitted.refusal == Refusal::none) {
        // An admitted probe must be ended, or it would keep occupying a check and later attempts
        // would be told busy.
        end_attempt(throttle, address, user, true, when);
        return 0;
    }
    // Busy also refuses and carries a wait, so the reason is checked before the number is trusted.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(admitted.refusal, Refusal::throttled);
    return admitted.retry_after;
}

TEST(Throttle, FreeTriesThenDoublingWaitsUpToAFewSeconds)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    // Four wrong answers cost nothing; the fifth starts a 1 s wait. Half a second later the
    // remaining 0.5 s is still told as 1, since waits are rounded up to whole seconds.
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0)), 1);
    // Blocked attempts are refused unchecked and do not lengthen the wait.
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0.5)), 1);
    struct Step {
        double when;
        long long wait_after;  // told to the next attempt straight after a wrong one
    };
    // Each step falls exactly when the previous wait ends. The sixth failure at 1 gives 2, so the
    // next try is at 3; doubling would then give 4, but the ceiling holds it at 3, hence 6, 9 and
    // finally 12.
    const Step steps[] = {{1, 2}, {3, 3}, {6, 3}, {9, 3}};
    for (const Step& step : steps) {
        wrong_try(throttle, "10.0.0.1", "admin", at(step.when));
        EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(step.when)), step.wait_after)
            << "at " << step.when;
    }
    EXPECT_EQ(wait_at(throttle, "10.0.0.2", "admin", at(9)), 0)
        << "the account was held back at another address";
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "other", at(9)), 0)
        << "another account was held back at the address";
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(12)), 0)
        << "the right password waited past the ceiling";
}

TEST(Throttle, TheWaitRunsFromTheWrongAnswerNotFromTheStartOfTheCheck)
{
    Throttle throttle;
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    // A slow check: begun at 0, answered at 0.8.
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "admin", at(0)).refusal, Refusal::none);
    // This fifth failure starts the wait at 0.8, so it runs to 1.8. At 1.5 the remaining 0.3 s
    // rounds up to 1, whereas a wait counted from 0 would already be over. At exactly 1.8 the
    // attempt is admitted.
    end_attempt(throttle, "10.0.0.1", "admin", false, at(0.8));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(1.5)), 1);
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(1.8)), 0);
}

TEST(Throttle, ClientsAreAddressPrefixes)
{
    // IPv4 loopback collapses to its /8 and other IPv4 addresses stand for themselves. IPv6 is cut
    // to its /64, so 2001:db8:1:2 and 2001:db8:1:3 are separate clients. Text that is not an
    // address comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.0/8"},
        {"127.200.3.4", "127.0.0.0/8"},
        {"10.0.0.1", "10.0.0.1"},
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"(accept)", "(accept)"},
    };
    for (const auto& [address, client] : cases)
        EXPECT_EQ(fenceloom::client_of(address), client) << address;
}

TEST(Throttle, GuessesAtOneAccountAreBoundedOverAllClients)
{
    Throttle throttle;
    // A new client for every guess, one a second for two minutes.
    int checked_in_first_minute = 0;
    int checked = 0;
    for (int second = 0; second < 120; ++second) {
        // With a fresh address each time, no client gathers enough failures to be held back. Any
        // refusal here must come from the count kept for the account.
        const std::string client = "10.1." + std::to_string(second) + ".1";
        const Admission admission = begin_attempt(throttle, client, "admin", at(second));
        if (admission.refusal == Refusal::none) {
            end_attempt(throttle, client, "admin", false, at(second));
            checked += 1;
            checked_in_first_minute += second < 60 ? 1 : 0;
        } else {
            // Every admitted check is ended before the next second, so a refusal cannot be busy.
            EXPECT_EQ(admission.refusal, Refusal::throttled) << "at " << second;
            EXPECT_GE(admission.retry_after, 1);
            EXPECT_LE(admission.retry_after, throttle.account_refill.count());
        }
    }
    EXPECT_LE(checked_in_first_minute, 20);
    EXPECT_LE(checked, 30);
    EXPECT_GE(checked, 25) << "the allowance does not refill";
    // Another account is not held back, and neither is a browser that
    // signed in to this one before.
    EXPECT_EQ(wait_at(throttle, "10.2.0.1", "other", at(120)), 0);
    const Admission device = begin_attempt(throttle, "10.2.0.1", "admin", at(120), "d1");
    EXPECT_EQ(device.refusal, Refusal::none);
    end_attempt(throttle, "10.2.0.1", "admin", true, at(120), "d1");
}

TEST(Throttle, ADeviceCountsApartFromItsClientAndItsAccount)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "127.0.0.0/8", "admin", at(0));
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "admin", at(0)), 1);
    // The same client and account with the device: admitted, and its own
    // failures hold back that device alone.
    for (int i = 0; i < 5; ++i) {
        // The client and account are already waiting, yet five more wrong answers are admitted at
        // the same instant because they count against d1. The fifth then brings d1 its own 1 s
        // wait.
        ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d1").refusal, Refusal::none);
        end_attempt(throttle, "127.0.0.0/8", "admin", false, at(0), "d1");
    }
    const Admission held = begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d1");
    EXPECT_EQ(held.refusal, Refusal::throttled);
    EXPECT_EQ(held.retry_after, 1);
    // A second device with the same client and account starts from a count of its own.
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d2").refusal, Refusal::none);
}

TEST(Throttle, ChecksAreAdmittedOneAtATimePerNameAndFewInAll)
{
    Throttle throttle;
    // A burst sent at once: only one is checked, the rest are told to wait
    // before any password has been checked.
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "admin", at(0)).refusal, Refusal::none);
    for (int i = 0; i < 40; ++i) {
        const Admission refused = begin_attempt(throttle, "10.0.0.1", "admin", at(0));
        EXPECT_EQ(refused.refusal, Refusal::busy);
        EXPECT_EQ(refused.retry_after, 1);
    }
    // A different name from the same address is admitted while admin's check runs, which brings
    // the running checks to two. The next attempt is a third and is refused.
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "other", at(0)).refusal, Refusal::none);
    EXPECT_EQ(begin_attempt(throttle, "10.0.0.3", "admin", at(0)).refusal, Refusal::busy)
        << "over max_checks";
    end_attempt(throttle, "10.0.0.1", "admin", false, at(0));
    end_attempt(throttle, "10.0.0.1", "other", false, at(0));
    EXPECT_EQ(wait_at(throttle, "10.0.0.3", "admin", at(0)), 0);
    // The burst left one failure, not forty-one.
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0)), 1);
}

TEST(Throttle, ANameRefusedWhileChecksAreBusyHasTheNextOneWhenItComesBack)
{
    Throttle throttle;
    // Two unfinished checks use up the capacity, so every attempt until they end is told busy.
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray1", at(0)).refusal, Refusal::none);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray2", at(0)).refusal, Refusal::none);
    // The admin is refused first, then a stream of other names.
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0.1)).refusal, Refusal::busy);
    for (int i = 3; i < 50; ++i)
        EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray" + std::to_string(i), at(0.2)).refusal,
                  Refusal::busy);
    end_attempt(throttle, "127.0.0.0/8", "spray1", false, at(0.5));
    end_attempt(throttle, "127.0.0.0/8", "spray2", false, at(0.5));
    // Both checks have ended, but a free check is not enough: admin was refused earlier and still
    // holds its place, so a newcomer is turned away until admin returns.
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray60", at(0.6)).refusal, Refusal::busy)
        << "a later name took the check the admin waits for";
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "admin", at(1.1)), 0);

    // A device goes before every other name; a name that does not come
    // back loses its place.
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "a", at(5)).refusal, Refusal::none);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "b", at(5)).refusal, Refusal::none);
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "c", at(5)).refusal, Refusal::busy);
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(5.1), "d1").refusal, Refusal::busy);
    end_attempt(throttle, "127.0.0.0/8", "a", false, at(5.2));
    // One check is free again and c asked before the device did, yet d1 goes first. This attempt
    // also renews c's place, so its time runs from 5.3 and not from 5.
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "c", at(5.3)).refusal, Refusal::busy);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(5.4), "d1").refusal, Refusal::none);
    end_attempt(throttle, "127.0.0.0/8", "admin", true, at(5.4), "d1");
    end_attempt(throttle, "127.0.0.0/8", "b", false, at(5.4));
    // The place of c ends keeps_place after 5.3, and lapsed lies 0.1 s beyond that. The probe at
    // lapsed - 0.2 is thus 0.1 s before the end, and the one at lapsed + 0.3 is 0.4 s after it.
    const double lapsed = 5.3 + std::chrono::duration<double>(throttle.keeps_place).count() + 0.1;
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "d", at(lapsed - 0.2)).refusal, Refusal::busy)
        << "c lost its place too early";
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "d", at(lapsed + 0.3)), 0) << "c kept its place";
}

TEST(Throttle, CountsAreForgottenLongAfterTheLastFailure)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    const double later = static_cast<double>(throttle.memory.count()) + 1;
    // Four failures fit in the free tries only if the earlier five are gone. Were they still
    // counted, the first of these would be the sixth and the second would be refused with a wait.
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(later));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(later)), 0);
}

TEST(Throttle, TheTableIsBounded)
{
    Throttle throttle;
    throttle.max_entries = 100;
    for (int i = 0; i < 1000; ++i)
        wrong_try(
            throttle,
            std::string("10.0.").append(std::to_string(i / 250)).append(".").append(std::to_string(i % 250)),
            std::string("u").append(std::to_string(i)), at(0));
    EXPECT_LE(throttle.by_key.size(), 100u);
    // The per-account table is filled by the same calls and needs its own bound, since every user
    // name here is new.
    EXPECT_LE(throttle.by_account.size(), 100u);
}

}  // namespace

}  // namespace fenceloom
