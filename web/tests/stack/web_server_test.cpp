// SPDX-License-Identifier: GPL-3.0-or-later
// The web server through the whole real stack: supervisor, fenceloom-web,
// nft and curl over HTTPS in a private namespace. Each suite starts one
// stack and shares it; CTest runs each suite as its own process.

#include "web_stack.h"

#include "client_log.h"
#include "pending_file.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fenceloom {

using nlohmann::json;

namespace {

// Drives the web server over HTTPS and checks its answers against what lies behind them: the live
// file, the kernel's ruleset, the history and the log. The suites with a fixture share one stack,
// so their tests see each other's history and leave no apply waiting for the next test. Other
// tests build their own stack, because they need special settings, kill it or start it again. The
// usual path is sign_in, an apply, its confirmation inside the window or none at all, and then a
// look at live_file, nft_shows and the history entry. Where a delay or a failure is needed, a
// script takes the place of the reload or nft command before the stack starts.
constexpr const char* password = "right horse battery";

// Asks the kernel inside the stack's namespace, not the file, so it can tell whether a ruleset was
// really loaded. `text` must be written the way nft prints rules, as in "tcp dport 2201 accept".
bool nft_shows(Stack& stack, const std::string& text)
{
    return in_namespace(stack, "nft list ruleset").output.find(text) != std::string::npos;
}

// A reload that notes each run before it loads the live ruleset, so that a
// test can tell how often a ruleset was installed.
void count_reloads(Settings& settings, const TempDir& dir)
{
    // The line is written before nft starts, so a reload that fails is counted too. The path of
    // the live file is put into the script when it is written.
    settings.commands.reload =
        write_script(dir, "counting-reload",
                     "echo run >>" + dir.file("reloads") + "\n/usr/sbin/nft -f " + settings.files.conf);
}

// One line feed is one run. Callers take a value before and after a step and compare the two,
// because the installs of the set-up are counted in the same file.
long long reloads_so_far(const Stack& stack)
{
    const std::string runs = read_file(stack.dir.file("reloads"));
    return std::count(runs.begin(), runs.end(), '\n');
}

// Waits until history entry `id` has moved on from `installed`.
std::string outcome_after_waiting(Client& client, long long id, int seconds)
{
    // Polls about ten times a second, so 10 seconds means 100 tries plus the time of the requests.
    // A reply without an outcome gives the empty string, which differs from installed and ends the
    // wait at once; the caller's comparison then fails instead of running out the time.
    for (int tries = 0; tries < seconds * 10; ++tries) {
        const HttpReply history = get(client, "/api/history/" + std::to_string(id));
        const std::string outcome = history.json.value("outcome", "");
        if (outcome != "installed")
            return outcome;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "installed";
}

// "2026-12-16T02:00:00Z"
bool is_iso_utc(const std::string& time)
{
    // A d in the form stands for one digit and any other character for itself, which makes 20
    // characters in all. Only the shape is checked: a month of 13 would pass.
    const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (time.size() != form.size())
        return false;
    // The cast matters because isdigit has undefined behaviour for a negative char, which a byte
    // above 127 can be.
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(time[i])) : time[i] != form[i])
            return false;
    return true;
}

// Installs and confirms `text`; returns the apply's id.
long long apply_and_confirm(Client& client, const std::string& text)
{
    // Uses EXPECT rather than ASSERT because the function returns a value and ASSERT needs a void
    // one. After a refused apply the id is 0, and the confirmation then adds a failure of its own
    // to the first.
    const HttpReply applied = post(client, "/api/apply", {{"text", text}});
    EXPECT_EQ(applied.status, 200) << applied.body;
    const long long id = applied.json.value("id", 0LL);
    const HttpReply confirmed = post(client, "/api/confirm", {{"id", id}});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return id;
}

// Base of the suites that can live with start_stack's defaults; the tests below rely on a window
// of 5 seconds to confirm and 900 seconds of idle session. The derived suites use the same static
// pointer, which works because googletest finishes one suite, with its tear-down, before it sets
// up the next.
class SharedStack : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static void SetUpTestSuite() { stack = start_stack(); }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
    }
    // All of 127.0.0.0/8 is one client: a test's wrong tries from another
    // loopback address hold the account back here for a few seconds.
    Client signed_in()
    {
        HttpReply reply;
        Client client = sign_in(*stack, "admin", password, &reply);
        // Sleeps for as long as the server asks before each new try, at most five times. Any
        // status other than 429 ends the loop, so a refused password is reported at once and not
        // tried again.
        for (int tries = 0; reply.status == 429 && tries < 5; ++tries) {
            std::this_thread::sleep_for(std::chrono::seconds(reply.json.value("retry_after", 1LL)));
            client = sign_in(*stack, "admin", password, &reply);
        }
        EXPECT_EQ(reply.status, 200) << reply.body;
        return client;
    }
};
std::unique_ptr<Stack> SharedStack::stack;

// ---- signing in and out

class SignIn : public SharedStack {};

TEST_F(SignIn, RightPasswordGivesAHostOnlySecureCookieAndTheCsrfValue)
{
    HttpReply reply;
    Client client = sign_in(*stack, "admin", password, &reply);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["user"], "admin");
    EXPECT_EQ(reply.json["idle_seconds"], 900);
    const std::string csrf = reply.json["csrf"];
    // The value is kept and compared with the one /api/session gives later. A reloaded page has
    // lost its memory but still has the cookie, and this is how it gets the value back.
    EXPECT_EQ(csrf.size(), 64u);
    const std::string cookie = reply.header("set-cookie");
    EXPECT_TRUE(cookie.starts_with("__Host-fenceloom=")) << cookie;
    // Compares everything from the first semicolon to the end, so an added attribute fails as
    // well. Browsers accept the __Host- prefix only with Secure, with Path=/ and without a Domain.
    EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_EQ(cookie.find(';') - std::string("__Host-fenceloom=").size(), 64u) << "a 32-byte token in hex";

    // A reloaded page continues the session.
    const HttpReply again = get(client, "/api/session");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json["csrf"], csrf);
    EXPECT_EQ(again.json["user"], "admin");
}

TEST_F(SignIn, WrongPasswordAndUnknownUserLookTheSame)
{
    // The fastest of five, each kind from an address of its own so that
    // the failures stay below the throttle.
    using Clock = std::chrono::steady_clock;
    // Takes the shortest of five because a busy machine can only make a try slower, never faster,
    // so the minimum comes closest to the real cost. `reply` is left holding the last answer,
    // which is the one checked below.
    auto fastest = [&](const std::string& user, const std::string& tried, const char* source,
                       HttpReply& reply) {
        Clock::duration best = Clock::duration::max();
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            sign_in(*stack, user, tried, &reply, source);
            best = std::min(best, Clock::now() - start);
        }
        return best;
    };
    HttpReply wrong;
    const auto wrong_time = fastest("admin", "wrong", "127.0.0.4", wrong);
    HttpReply unknown;
    const auto unknown_time = fastest("nobody-here", password, "127.0.0.5", unknown);

    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":"Wrong user name or password."})");
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(unknown.header("set-cookie"), "");
    // Both pay for a full password check; a shortcut for unknown names
    // would answer many times faster, a decoy made on first use slower.
    EXPECT_GT(unknown_time * 2, wrong_time);
    EXPECT_GT(wrong_time * 2, unknown_time);
}

TEST_F(SignIn, ApiRefusesRequestsWithoutAKnownSession)
{
    HttpReply none = request(*stack, "GET", "/api/ruleset");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.json["error"],
              "Sign in first: POST /api/session with \"user\" and \"password\", or send an "
              "API token as \"Authorization: Bearer TOKEN\".");
    // Two schemes stand in one header, one for tokens and one for sessions, so a client without
    // credentials learns both ways in.
    EXPECT_EQ(none.header("www-authenticate"),
              "Bearer realm=\"fenceloom\", Session realm=\"fenceloom\", sign-in=\"/api/session\"");
    // The cookie has the right name and length, but the server never issued it. It gets the short
    // message, neither the one for a request without credentials nor the one for an expired
    // session.
    HttpReply made_up =
        request(*stack, "GET", "/api/ruleset", "", {"Cookie: __Host-fenceloom=" + std::string(64, 'a')});
    EXPECT_EQ(made_up.status, 401);
    EXPECT_EQ(made_up.json["error"], "Sign in first.");
    EXPECT_EQ(request(*stack, "GET", "/api/session").status, 401);
}

TEST_F(SignIn, SignOutEndsTheSessionOnTheServer)
{
    Client client = signed_in();
    // A copy of the cookie, as an attacker who stole it would hold it.
    std::filesystem::copy_file(stack->dir.file(client.jar), stack->dir.file(client.jar + "-stolen"));
    // The copied Client keeps the CSRF value but reads its own cookie file. Whatever the sign-out
    // does to the first file, the copy still sends the old cookie, so its 401 shows that the
    // session ended on the server and not just in the client.
    Client stolen = client;
    stolen.jar += "-stolen";

    // Shares the cookie file with `client` and lacks only the CSRF value. The refused sign-out
    // must leave the session alive, or the real one below would not get its 200.
    Client no_token = client;
    no_token.csrf = "";
    EXPECT_EQ(del(no_token, "/api/session").status, 403) << "sign-out needs the CSRF token too";

    const HttpReply out = del(client, "/api/session");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{}");
    EXPECT_EQ(get(client, "/api/ruleset").status, 401);
    EXPECT_EQ(get(stolen, "/api/ruleset").status, 401);
}

TEST_F(SignIn, MalformedSignInsAreRefusedWithTheirReason)
{
    struct Case {
        const char* body;
        const char* content_type;
        int status;
    };
    // The first two bodies hold the right credentials, so only their content type can be the
    // reason for the 415. The others are declared correctly and fail by their content: no
    // password, a number as password, JSON that breaks off, and an array instead of an object.
    const Case cases[] = {
        {R"({"user":"admin","password":"right horse battery"})", "text/plain", 415},
        {R"({"user":"admin","password":"right horse battery"})", "application/x-www-form-urlencoded", 415},
        {R"({"user":"admin"})", "application/json", 400},
        {R"({"user":"admin","password":42})", "application/json", 400},
        {R"({"user":"admin","password":)", "application/json", 400},
        {R"(["admin","right horse battery"])", "application/json", 400},
    };
    for (const Case& c : cases) {
        const HttpReply reply =
            request(*stack, "POST", "/api/session", c.body, {std::string("Content-Type: ") + c.content_type});
        EXPECT_EQ(reply.status, c.status) << c.body << " as " << c.content_type;
        EXPECT_TRUE(reply.json.contains("error")) << reply.body;
        EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
    }
}

// ---- forgery

class Forgery : public SharedStack {};

TEST_F(Forgery, StateChangesNeedThisSessionsCsrfToken)
{
    Client client = signed_in();
    const std::string live_before = live_file(*stack);
    const std::string apply = json{{"text", ruleset_allowing(22)}}.dump();
    struct Case {
        const char* what;
        std::vector<std::string> headers;
    };
    // The cookie file goes along with all of these, so the session is valid and the token is the
    // only thing at fault. The last case drops the first of the 64 digits, which a comparison that
    // only looked at a common part might let pass.
    const Case cases[] = {
        {"no token", {"Content-Type: application/json"}},
        {"empty token", {"Content-Type: application/json", "X-CSRF-Token: "}},
        {"wrong token", {"Content-Type: application/json", "X-CSRF-Token: " + std::string(64, '0')}},
        {"token one digit short",
         {"Content-Type: application/json", "X-CSRF-Token: " + client.csrf.substr(1)}},
    };
    for (const Case& c : cases) {
        const HttpReply reply = request(*stack, "POST", "/api/apply", apply, c.headers, client.jar);
        EXPECT_EQ(reply.status, 403) << c.what;
        EXPECT_TRUE(reply.json.contains("error")) << c.what;
    }
    // A refused request must also have no effect. The file is compared with its text from before,
    // since a 403 sent after an install would be no protection.
    EXPECT_EQ(live_file(*stack), live_before);
    // Reading needs no token.
    EXPECT_EQ(get(client, "/api/ruleset").status, 200);
}

TEST_F(Forgery, CrossSiteRequestsAreRefusedEvenWithTheToken)
{
    Client client = signed_in();
    const std::string live_before = live_file(*stack);
    // Session, token and content type are right here, so the 403 comes from Sec-Fetch-Site alone.
    // Browsers set that header themselves, and a page's script cannot change it.
    const HttpReply reply = request(
        *stack, "POST", "/api/apply", json{{"text", ruleset_allowing(22)}}.dump(),
        {"Content-Type: application/json", "X-CSRF-Token: " + client.csrf, "Sec-Fetch-Site: cross-site"},
        client.jar);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(live_file(*stack), live_before);
    const HttpReply login =
        request(*stack, "POST", "/api/session", json{{"user", "admin"}, {"password", password}}.dump(),
                {"Content-Type: application/json", "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(login.status, 403) << "a sign-in from another site is refused as well";
    // The counterpart to the refusal before it: the same sign-in with same-origin succeeds, so it
    // was the value of the header that was refused and not its presence.
    const HttpReply same_origin =
        request(*stack, "POST", "/api/session", json{{"user", "admin"}, {"password", password}}.dump(),
                {"Content-Type: application/json", "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(same_origin.status, 200);
}

TEST_F(Forgery, JsonBodiesMustBeDeclaredAsJson)
{
    Client client = signed_in();
    // An HTML form can send text/plain to another site without the browser asking that site first,
    // but not application/json. That is why the type is required even though this body is valid
    // JSON and the token is right.
    const HttpReply reply = request(*stack, "POST", "/api/apply", json{{"text", ruleset_allowing(22)}}.dump(),
                                    {"Content-Type: text/plain", "X-CSRF-Token: " + client.csrf}, client.jar);
    EXPECT_EQ(reply.status, 415);
    EXPECT_TRUE(reply.json.contains("error"));
}

// ---- applying rulesets

class Apply : public SharedStack {};

TEST_F(Apply, ValidRulesetGoesLiveWaitsForConfirmationAndIsConfirmed)
{
    Client client = signed_in();
    const std::string text = ruleset_allowing(2201);
    const HttpReply applied = post(client, "/api/apply", {{"text", text}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    const long long id = applied.json["id"];
    const long long seconds_left = applied.json["seconds_left"];
    const long long confirm_by = applied.json["confirm_by"];
    // The window is 5 seconds, and the answer may lose one of them to rounding or to the install.
    // The absolute time in confirm_by is compared with the test's own clock, with two seconds of
    // play.
    EXPECT_GE(seconds_left, 4);
    EXPECT_LE(seconds_left, 5);
    EXPECT_NEAR(static_cast<double>(confirm_by), static_cast<double>(std::time(nullptr) + 5), 2.0);
    EXPECT_EQ(live_file(*stack), text);
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2201 accept"));

    const HttpReply ruleset = get(client, "/api/ruleset");
    EXPECT_EQ(ruleset.json["text"], text);
    EXPECT_EQ(ruleset.json["pending"]["id"], id);
    EXPECT_EQ(ruleset.json["pending"]["confirm_by"], confirm_by);
    EXPECT_EQ(ruleset.json["pending"].value("user", ""), "admin") << ruleset.body;

    // One apply can wait at a time. The second gets the first one's id and user in its 409, so a
    // client can show what it is waiting for, and the live file must still hold the first text.
    const HttpReply busy = post(client, "/api/apply", {{"text", ruleset_allowing(2202)}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json["pending"]["id"], id);
    EXPECT_EQ(busy.json["pending"].value("user", ""), "admin") << busy.body;
    EXPECT_EQ(live_file(*stack), text);

    EXPECT_EQ(post(client, "/api/confirm", {{"id", id + 1}}).status, 409) << "only the pending id confirms";
    const HttpReply confirmed = post(client, "/api/confirm", {{"id", id}});
    ASSERT_EQ(confirmed.status, 200);
    // The comparison of whole bodies works because nlohmann::json keeps the keys of an object
    // sorted, so both sides print id before outcome.
    EXPECT_EQ(confirmed.body, json({{"id", id}, {"outcome", "confirmed"}}).dump());
    EXPECT_EQ(post(client, "/api/confirm", {{"id", id}}).status, 409) << "a second confirmation";
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null());

    // Past the window nothing is rolled back any more.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // The six seconds slept are one more than the window, so a timer that the confirmation had
    // failed to stop would have run by now and put the old file back.
    EXPECT_EQ(live_file(*stack), text);
    EXPECT_EQ(get(client, "/api/history/" + std::to_string(id)).json["outcome"], "confirmed");
}

TEST_F(Apply, RefusedRulesetComesBackWithItsLinesAndChangesNothing)
{
    Client client = signed_in();
    const std::string before = live_file(*stack);
    const HttpReply refused = post(client, "/api/apply", {{"text", broken_ruleset()}});
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["error"], "nft refused the ruleset.");
    // Kept to be compared with the history further down: the answer and the entry must hold the
    // same text.
    const std::string output = refused.json["output"];
    EXPECT_NE(output.find("Error:"), std::string::npos) << output;
    ASSERT_EQ(refused.json["lines"].size(), 1u) << refused.body;
    const json& line = refused.json["lines"][0];
    // These numbers belong to the text that broken_ruleset returns. If that text changes, the line
    // and both columns here have to change with it.
    EXPECT_EQ(line["line"], 4);
    EXPECT_EQ(line["col_start"], 13);
    EXPECT_EQ(line["col_end"], 17);
    EXPECT_FALSE(line["message"].get<std::string>().empty());
    EXPECT_EQ(live_file(*stack), before);
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null()) << "a refusal leaves nothing pending";

    const HttpReply history = get(client, "/api/history");
    const json& newest = history.json["entries"][0];
    EXPECT_EQ(newest["outcome"], "refused");
    EXPECT_EQ(newest["output"], output);
    // The entry's error is the first line of nft's output: with "Error: a\nb" the error is "Error:
    // a", while the output keeps both lines.
    EXPECT_EQ(newest["error"], output.substr(0, output.find('\n')));
    EXPECT_EQ(newest["user"], "admin");
}

TEST_F(Apply, UnconfirmedApplyIsRolledBackInTheFileAndInTheFirewall)
{
    Client client = signed_in();
    const std::string base = ruleset_allowing(2301);
    // Gives the rollback a known target. Without a confirmed ruleset of its own, the test would
    // depend on what the tests before it left behind.
    apply_and_confirm(client, base);
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2302)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2302 accept"));

    // The apply is left unconfirmed on purpose. Ten seconds cover the 5-second window and the
    // rollback after it, and the loop returns as soon as the entry has changed.
    EXPECT_EQ(outcome_after_waiting(client, applied.json["id"], 10), "rolled_back");
    EXPECT_EQ(live_file(*stack), base);
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2301 accept"));
    EXPECT_FALSE(nft_shows(*stack, "tcp dport 2302 accept"));
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null());
    EXPECT_NE(web_stderr(*stack).find("rolled back"), std::string::npos) << "one log line per rollback";
}

TEST_F(Apply, HistoryListsNewestFirstAndRestoresAnOlderRuleset)
{
    Client client = signed_in();
    const std::string older = ruleset_allowing(2401);
    const long long older_id = apply_and_confirm(client, older);
    const long long newer_id = apply_and_confirm(client, ruleset_allowing(2402));

    const HttpReply history = get(client, "/api/history");
    ASSERT_EQ(history.status, 200);
    const json& entries = history.json["entries"];
    ASSERT_GE(entries.size(), 2u);
    // The two ids come from applies made one after the other in this test, so they must be the
    // first two of the list, whatever entries other tests have added below them.
    EXPECT_EQ(entries[0]["id"], newer_id);
    EXPECT_EQ(entries[1]["id"], older_id);
    for (const json& entry : entries) {
        EXPECT_FALSE(entry.contains("text")) << "the list leaves the texts out";
        EXPECT_TRUE(is_iso_utc(entry["time"].get<std::string>())) << entry["time"];
    }
    const HttpReply one = get(client, "/api/history/" + std::to_string(older_id));
    EXPECT_EQ(one.json["text"], older);
    EXPECT_EQ(one.json["outcome"], "confirmed");

    // A restore is an apply of its own: it gets a new id, goes live at once and waits for
    // confirmation like any other. Its entry names the old one in restored_from and reads
    // installed until it is confirmed.
    const HttpReply restored =
        post(client, "/api/history/" + std::to_string(older_id) + "/restore", json::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(live_file(*stack), older);
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2401 accept"));
    const long long restore_id = restored.json["id"];
    const HttpReply entry = get(client, "/api/history/" + std::to_string(restore_id));
    EXPECT_EQ(entry.json["restored_from"], older_id);
    EXPECT_EQ(entry.json["outcome"], "installed");
    // Confirmed not just for the status but also for the tests that follow, which would get 409 on
    // their applies while this one waits.
    EXPECT_EQ(post(client, "/api/confirm", {{"id", restore_id}}).status, 200);

    EXPECT_EQ(get(client, "/api/history/999999").status, 404);
    EXPECT_EQ(post(client, "/api/history/999999/restore", json::object()).status, 404);
}

TEST_F(Apply, HistoryKeepsTheBaselineNamesWhatEachApplyReplacedAndPages)
{
    Client client = signed_in();
    // The ruleset found before the first apply of this stack's life.
    const HttpReply baselines = get(client, "/api/history?outcome=baseline");
    ASSERT_EQ(baselines.json["entries"].size(), 1u) << baselines.body;
    // The baseline is the ruleset found on the machine, not one somebody applied. It has the mark,
    // it has no entry it replaced, and its text is the one the stack was started with.
    const json baseline = baselines.json["entries"][0];
    EXPECT_EQ(baseline["baseline"], true);
    EXPECT_TRUE(baseline["replaced"].is_null());
    const long long baseline_id = baseline["id"];
    EXPECT_EQ(get(client, "/api/history/" + std::to_string(baseline_id)).json["text"], first_ruleset);

    const long long before = apply_and_confirm(client, ruleset_allowing(2451));
    const HttpReply applied = post(
        client, "/api/apply", {{"text", ruleset_allowing(2452)}, {"comment", "open 2452 for the backup"}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    const long long id = applied.json["id"];
    ASSERT_EQ(post(client, "/api/confirm", {{"id", id}}).status, 200);
    const json entry = get(client, "/api/history/" + std::to_string(id)).json;
    EXPECT_EQ(entry["comment"], "open 2452 for the backup");
    // `replaced` holds the id of the entry that was live until then. `before` was confirmed just
    // ahead of this apply, so it must be named here, and its own live mark must have moved to the
    // new entry.
    EXPECT_EQ(entry["replaced"], before);
    EXPECT_EQ(entry["live"], true);
    EXPECT_TRUE(entry["token_label"].is_null()) << "applied with a session, not a token";
    EXPECT_EQ(get(client, "/api/history/" + std::to_string(before)).json["live"], false);

    // The live file changed behind the server's back.
    EXPECT_TRUE(get(client, "/api/ruleset").json["hand_edited"].is_null());
    // Writes the live file directly, past the server. The answer must then carry the last ruleset
    // the server knows to be live, with its id, so that a client can compare the two. The old text
    // is written back straight after, so the rest of the test does not run on an edited file.
    write_file(stack->settings.files.conf, ruleset_allowing(2453));
    const json edited = get(client, "/api/ruleset").json["hand_edited"];
    EXPECT_EQ(edited, json({{"id", id}, {"text", ruleset_allowing(2452)}}));
    write_file(stack->settings.files.conf, ruleset_allowing(2452));

    const HttpReply first_page = get(client, "/api/history?limit=2");
    ASSERT_EQ(first_page.json["entries"].size(), 2u);
    EXPECT_EQ(first_page.json["entries"][0]["id"], id);
    EXPECT_EQ(first_page.json["more"], true);
    // `before` leaves out the id it names: with the newest id given, the first entry of the page
    // is the one below it. A client gets the next page by passing the last id it has seen.
    const HttpReply next_page = get(client, "/api/history?limit=1&before=" + std::to_string(id));
    EXPECT_EQ(next_page.json["entries"][0]["id"], before);
    EXPECT_EQ(get(client, "/api/history?user=someone-else").json["entries"], json::array());
    // Nothing is older than the baseline, so asking for entries before it must report that no more
    // follow.
    EXPECT_EQ(get(client, "/api/history?before=" + std::to_string(baseline_id)).json["more"], false);
    // The values 0 and 501 lie just outside what limit may be, and the other two are no usable
    // numbers. They are refused rather than pulled into range, so a mistake in a client shows up
    // at once.
    for (const char* bad : {"?limit=0", "?limit=501", "?before=x", "?limit=-1"})
        EXPECT_EQ(get(client, std::string("/api/history") + bad).status, 400) << bad;
    const HttpReply long_comment =
        post(client, "/api/apply", {{"text", ruleset_allowing(2454)}, {"comment", std::string(1001, 'c')}});
    EXPECT_EQ(long_comment.status, 400);

    // The baseline can be put back like any other entry.
    const HttpReply restored =
        post(client, "/api/history/" + std::to_string(baseline_id) + "/restore", json::object());
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(live_file(*stack), first_ruleset);
    EXPECT_EQ(post(client, "/api/confirm", {{"id", restored.json["id"]}}).status, 200);
}

// ---- limits and answers

class Limits : public SharedStack {};

TEST_F(Limits, OversizedBodiesAre413AndMalformedOnes400)
{
    Client client = signed_in();
    // About 1.1 million bytes of comment signs. The size has to be refused in the same JSON shape
    // as other errors, so the test also checks the content type and the error member.
    const std::string huge = json{{"text", std::string(1100000, '#')}}.dump();
    const HttpReply oversized =
        request(*stack, "POST", "/api/apply", huge,
                {"Content-Type: application/json", "X-CSRF-Token: " + client.csrf}, client.jar);
    EXPECT_EQ(oversized.status, 413);
    EXPECT_EQ(oversized.header("content-type"), "application/json");
    EXPECT_TRUE(oversized.json.contains("error")) << oversized.body;

    // One hundred arrays inside each other, which is valid JSON. It is sent both as the whole
    // body, where an object is expected, and as the value of text, where a string is. Both must
    // end in a 400 and not in trouble for the parser.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Both routes that take a ruleset as "text" refuse the same way.
    for (const char* path : {"/api/apply", "/api/kernel/removals"})
        for (const std::string& body :
             {std::string("{\"text\": "), std::string("{\"txt\": \"x\"}"), std::string("{\"text\": 5}"),
              std::string("\"text\""), deep, "{\"text\": " + deep + "}"}) {
            const HttpReply reply =
                request(*stack, "POST", path, body,
                        {"Content-Type: application/json", "X-CSRF-Token: " + client.csrf}, client.jar);
            EXPECT_EQ(reply.status, 400) << path << " " << body;
            EXPECT_TRUE(reply.json.contains("error")) << path << " " << body;
        }
    EXPECT_EQ(post(client, "/api/confirm", {{"id", "1"}}).status, 400) << "an id must be a number";
}

TEST_F(Limits, UnknownPathsAre404AndWrongMethods405)
{
    Client client = signed_in();
    const HttpReply unknown = get(client, "/api/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.json.contains("error"));
    // 12x is not a number, so the path matches no route at all and gives 404. The restore path in
    // the next line does exist, but for POST, so a GET there gives 405.
    EXPECT_EQ(get(client, "/api/history/12x").status, 404);
    EXPECT_EQ(get(client, "/api/history/1/restore").status, 405);

    const HttpReply wrong =
        request(*stack, "PUT", "/api/ruleset", "{}", {"Content-Type: application/json"}, client.jar);
    EXPECT_EQ(wrong.status, 405);
    // HTTP asks that a 405 names the methods the path does take, and for the ruleset that is GET
    // alone.
    EXPECT_EQ(wrong.header("allow"), "GET");
    EXPECT_TRUE(wrong.json.contains("error"));
    EXPECT_EQ(get(client, "/api/apply").status, 405);
    EXPECT_EQ(request(*stack, "POST", "/index.html", "x").status, 405);
}

TEST_F(Limits, EveryAnswerCarriesTheSecurityHeaders)
{
    Client client = signed_in();
    // The order counts. The first three are page files and the rest, from index 3 on, come from
    // the API; the loop at the end starts at 3 to ask for no-store. Together they cover answers of
    // 200, 404 and 401, because a header is easily forgotten on an error path.
    const std::vector<HttpReply> replies = {get(client, "/"),
                                            get(client, "/style.css"),
                                            get(client, "/missing.js"),
                                            get(client, "/api/ruleset"),
                                            get(client, "/api/nothing"),
                                            request(*stack, "GET", "/api/ruleset")};
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(
            reply.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
            << reply.status << " " << reply.body;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
        EXPECT_EQ(reply.header("x-frame-options"), "DENY");
    }
    for (std::size_t api = 3; api < replies.size(); ++api)
        EXPECT_EQ(replies[api].header("cache-control"), "no-store");
}

TEST_F(Limits, PageFilesAreServedOnlyFromHtmlpathItself)
{
    Client client = signed_in();
    const HttpReply index = get(client, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, read_file(stack->dir.file("html/index.html")));
    EXPECT_EQ(get(client, "/style.css").header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(get(client, "/app.js").header("content-type"), "text/javascript; charset=utf-8");

    // Lays out real files that a careless path lookup would find: one beside the page directory, a
    // hidden one inside it, one in a subdirectory, and below that a link leading out. Without them
    // a 404 would prove nothing.
    write_file(stack->dir.file("secret.txt"), "secret\n");
    write_file(stack->dir.file("html/.hidden"), "hidden\n");
    std::filesystem::create_directories(stack->dir.file("html/sub"));
    write_file(stack->dir.file("html/sub/inner.txt"), "inner\n");
    std::filesystem::create_symlink(stack->dir.file("secret.txt"), stack->dir.file("html/link.txt"));
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/.hidden",
                             "/sub/inner.txt", "/sub", "/link.txt", "/missing.html"}) {
        // Asked without a session, as page files are open to everyone. The plain form and the two
        // percent-encoded forms of the parent directory must end the same way, and the body must
        // not hold the word that stands in the file outside.
        const HttpReply reply = request(*stack, "GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << path;
    }
}

TEST_F(Limits, IdleConnectionsAreCutAfterTheTimeout)
{
    // Two connections that never send a byte, one of them never starting
    // TLS: both are closed after idle_timeout_seconds (2 s here).
    const auto start = std::chrono::steady_clock::now();
    // Bash opens the connection as descriptor 3 and cat reads from it until the server closes. The
    // command timeout passes on the 0 of cat in that case and gives 124 if it had to stop cat
    // after 20 seconds.
    const CommandResult idle = in_namespace(
        *stack, "bash -c 'exec 3<>/dev/tcp/127.0.0.1/1969; timeout 20 cat <&3 >/dev/null; echo $?'");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(idle.output, "0\n") << "cat should end by the server closing, not by timeout";
    EXPECT_LT(took, std::chrono::seconds(8));
    // The lower bound shows that the idle time was really granted: a server that dropped the
    // connection straight away would also make cat end with 0.
    EXPECT_GE(took, std::chrono::milliseconds(1500));

    const auto tls_start = std::chrono::steady_clock::now();
    // The option -ign_eof keeps openssl connected although its input ends at once. How openssl
    // exits when it is cut off does not matter, so only the 124 of timeout is ruled out.
    const CommandResult tls_idle =
        in_namespace(*stack, "bash -c 'timeout 20 openssl s_client -ign_eof -connect 127.0.0.1:1969 "
                             "</dev/null >/dev/null 2>&1; echo $?'");
    const auto tls_took = std::chrono::steady_clock::now() - tls_start;
    EXPECT_NE(tls_idle.output, "124\n") << "the TLS connection was never cut";
    EXPECT_LT(tls_took, std::chrono::seconds(8));
}

// ---- stacks of their own

TEST(SessionExpiry, IdleSessionsExpireAndUseKeepsThemAlive)
{
    StackOptions options;
    options.web_table = "session_idle_seconds = 2\n";
    auto stack = start_stack(options);
    HttpReply reply;
    Client idle = sign_in(*stack, "admin", password, &reply);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["idle_seconds"], 2);
    Client busy = sign_in(*stack, "admin", password);
    // Four rounds of 0.8 seconds make 3.2 seconds, longer than the 2 seconds a session may idle.
    // The busy session is used in every round and lives on, while the other one has not been used
    // since its sign-in.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(get(busy, "/api/ruleset").status, 200) << "a session in use stays";
    }
    const HttpReply expired = get(idle, "/api/ruleset");
    EXPECT_EQ(expired.status, 401);
    // An expired session gets a message and a flag of its own, unlike a cookie the server does not
    // know, so a page can tell its user why signing in is needed again.
    EXPECT_EQ(expired.json["error"], "Your session has expired; sign in again.");
    EXPECT_EQ(expired.json["expired"], true);
    EXPECT_EQ(post(idle, "/api/apply", {{"text", ruleset_allowing(22)}}).status, 401);
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(SessionExpiry, ChangedPasswordOrRemovedAccountEndsSessions)
{
    auto stack = start_stack();
    Client client = sign_in(*stack, "admin", password);
    ASSERT_EQ(get(client, "/api/ruleset").status, 200);
    // Replaces the accounts file while the server runs. The next request must already notice it:
    // the session belongs to admin, whose password is no longer the one it was opened with.
    write_accounts_file(*stack, {{"admin", "a new password"}, {"other", "x"}});
    EXPECT_EQ(get(client, "/api/ruleset").status, 401) << "a session outlived a password change";
    Client other = sign_in(*stack, "other", "x");
    ASSERT_EQ(get(other, "/api/ruleset").status, 200);
    write_accounts_file(*stack, {{"admin", "a new password"}});
    EXPECT_EQ(get(other, "/api/ruleset").status, 401) << "a session outlived its account";
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(Throttle, RepeatedFailuresDelayTheirAccountAtTheirAddress)
{
    auto stack = start_stack();
    // Addresses outside 127.0.0.0/8, which counts as one client.
    const CommandResult spread = in_namespace(*stack, "ip route add local 10.9.0.0/16 dev lo");
    ASSERT_EQ(spread.status, 0) << spread.output;
    // Five failures are answered as usual, and the sixth sign-in is held back although its
    // password is right. If a right password got through during the wait, the delay would not slow
    // down guessing.
    for (int i = 0; i < 5; ++i) {
        HttpReply wrong;
        sign_in(*stack, "admin", "wrong " + std::to_string(i), &wrong, "10.9.0.2");
        EXPECT_EQ(wrong.status, 401) << "try " << i << " is free";
    }
    HttpReply throttled;
    sign_in(*stack, "admin", password, &throttled, "10.9.0.2");
    EXPECT_EQ(throttled.status, 429) << "even the right password waits";
    const long long wait = throttled.json.value("retry_after", 0LL);
    EXPECT_GE(wait, 1);
    // The same number stands in the header, in the JSON member and in the message, with the
    // singular for one second.
    EXPECT_EQ(throttled.header("retry-after"), std::to_string(wait));
    EXPECT_EQ(throttled.json["error"], "Too many failed sign-ins; try again in " + std::to_string(wait) +
                                           (wait == 1 ? " second." : " seconds."));

    // Failures from one address hold back neither the account elsewhere nor
    // another account at that address.
    HttpReply elsewhere;
    sign_in(*stack, "admin", password, &elsewhere, "10.9.0.3");
    EXPECT_EQ(elsewhere.status, 200) << "failures from another address locked the admin out";
    // Adds a second account and keeps admin with the same password, so the checks on admin further
    // down are not disturbed.
    write_accounts_file(*stack, {{"admin", password}, {"other", "x"}});
    HttpReply other;
    sign_in(*stack, "other", "x", &other, "10.9.0.2");
    EXPECT_EQ(other.status, 200);

    // Each further failure doubles the wait.
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    // Once the wait is over one try is let through, and it fails as the sixth. The wait after it
    // must be 2 seconds or more, up from at least 1.
    HttpReply sixth;
    sign_in(*stack, "admin", "wrong again", &sixth, "10.9.0.2");
    EXPECT_EQ(sixth.status, 401);
    HttpReply longer;
    sign_in(*stack, "admin", password, &longer, "10.9.0.2");
    EXPECT_EQ(longer.status, 429);
    EXPECT_GE(longer.json.value("retry_after", 0LL), 2);

    std::this_thread::sleep_for(std::chrono::seconds(longer.json.value("retry_after", 0LL)));
    HttpReply right;
    sign_in(*stack, "admin", password, &right, "10.9.0.2");
    EXPECT_EQ(right.status, 200) << "the wait is over";
    EXPECT_NE(web_stderr(*stack).find("sign-in failed for admin from 10.9.0.2"), std::string::npos);
    // Every wrong password tried here holds the word wrong, so one search covers them all. The
    // line above makes sure the failures were logged at all, with name and address.
    EXPECT_EQ(web_stderr(*stack).find("wrong"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(stop_stack(*stack), 0);
}

// Whether a name is throttled must not tell whether it is an account: the
// decoy check hides it from the clock, and this from the count. Each name
// signs in wrongly from an address of its own, over one kept-alive
// connection, until it is held back.
TEST(Throttle, MadeUpNamesAreHeldBackExactlyLikeARealOne)
{
    auto stack = start_stack();
    // The arguments are the certificate, the name to try and the address to connect from. Each
    // answer is kept as status, body and Retry-After, and the loop stops at the first 429, or
    // after 12 tries if none comes.
    const std::string script = R"(
import http.client, json, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
connection = http.client.HTTPSConnection("localhost", 1969, context=context, timeout=30,
                                         source_address=(sys.argv[3], 0))
answers = []
for attempt in range(12):
    body = json.dumps({"user": sys.argv[2], "password": "wrong %d" % attempt})
    connection.request("POST", "/api/session", body=body, headers={"Content-Type": "application/json"})
    got = connection.getresponse()
    answers.append([got.status, got.read().decode(), got.getheader("Retry-After")])
    if got.status == 429:
        break
print(json.dumps(answers))
)";
    write_file(stack->dir.file("wrong.py"), script);
    // Parses without exceptions, so output that is not JSON gives a discarded value, and the
    // is_array checks of the callers catch it.
    auto wrong_until_held = [&](const std::string& user, const std::string& source) {
        const CommandResult ran = in_namespace(*stack, "/usr/bin/python3 " + stack->dir.file("wrong.py") +
                                                           " " + stack->cert + " '" + user + "' " + source);
        EXPECT_EQ(ran.status, 0) << ran.output;
        return json::parse(ran.output, nullptr, false);
    };
    const json real = wrong_until_held("admin", "127.0.0.8");
    ASSERT_TRUE(real.is_array()) << real;
    ASSERT_GE(real.size(), 2u) << real;
    EXPECT_EQ(real.back()[0], 429) << "the real name was never held back: " << real;
    // The first name could be an account and the second holds a slash and spaces, so a server that
    // sorts out impossible names early is caught too. The addresses differ from the one used for
    // admin.
    for (const auto& [user, source] : {std::pair{"madeup", "127.0.0.9"}, {"not a name/", "127.0.0.10"}}) {
        const json made_up = wrong_until_held(user, source);
        ASSERT_TRUE(made_up.is_array() && !made_up.empty()) << made_up;
        // Compares the whole lists: the same number of answers before the hold, the same status
        // and body for each, and the same Retry-After. A name that got one more free try would
        // already differ.
        EXPECT_EQ(made_up, real) << user << ": " << made_up.size() << " answers, the last " << made_up.back()
                                 << "; admin: " << real.size() << ", the last " << real.back();
    }
    EXPECT_EQ(stop_stack(*stack), 0);
}

// The server's refusals at the door and the handlers' failed sign-ins are
// lines about one client: together they get one share of the journal.
TEST(ClientLines, RefusalsAtTheDoorAndFailedSignInsShareOneClientsLines)
{
    StackOptions options;
    options.web_table += "max_connections_per_address = 1\n";
    auto stack = start_stack(options);
    const CommandResult local = in_namespace(*stack, "ip route add local 10.9.0.0/16 dev lo");
    ASSERT_EQ(local.status, 0) << local.output;
    const std::string source = "10.9.0.5";
    // Read from the default of the server's own class, so the test follows if the number is
    // changed.
    const int share = ClientLog{}.lines_per_minute;

    // A connection part-way through its TLS handshake holds the client's
    // one place, so the next is refused rather than put in an idle one's.
    RawConnection how;
    how.source = source;
    how.timeout_seconds = 2;
    bool refused = false;
    // Tries up to five times, because the refusal depends on the server having taken the first
    // connection before the second arrives. The 200 ms inside the loop are meant to give it that
    // time.
    for (int tries = 0; tries < 5 && !refused; ++tries) {
        const Fd holder = connect_in_namespace(*stack, how);
        ASSERT_GE(holder.get(), 0);
        // One byte is enough: the server waits for the rest of the handshake and keeps the place
        // occupied. MSG_NOSIGNAL keeps a connection that is already closed from ending the test
        // with SIGPIPE.
        ASSERT_EQ(send(holder.get(), "\x16", 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Fd next = connect_in_namespace(*stack, how);
        ASSERT_GE(next.get(), 0);
        char byte;
        errno = 0;
        // A refusal arrives as an orderly end, where recv gives 0, or as a reset. If the server
        // kept the connection, recv would fail with another error after the 2 seconds, so errno is
        // cleared first and compared here.
        refused = recv(next.get(), &byte, 1, 0) == 0 || errno == ECONNRESET;
    }
    ASSERT_TRUE(refused) << "a second connection from one client was never refused";
    EXPECT_EQ(count_of(web_stderr(*stack), "refused a connection from " + source), 1u);

    // Makes as many failures as one client gets lines, although the refusal has already used one.
    // With a share of n lines, n sign-ins fail but only n - 1 of them are logged. Each must still
    // be answered 401, so the share has to fit within the free tries of the throttle.
    for (int i = 0; i < share; ++i) {
        HttpReply reply;
        sign_in(*stack, "admin", "wrong " + std::to_string(i), &reply, source);
        ASSERT_EQ(reply.status, 401) << i;
    }
    EXPECT_EQ(count_of(web_stderr(*stack), "sign-in failed for admin from " + source),
              static_cast<std::size_t>(share - 1))
        << "the failed sign-ins had a share of their own beside the refusal's";
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(NoAccount, SetupPageUntilTheFirstAccountThenSignInWithoutRestart)
{
    StackOptions options;
    // Starts the stack with no account at all. The answers then have status 503 and name the
    // command to run, and only the style sheet is served as usual, since the set-up page needs it.
    options.accounts.clear();
    auto stack = start_stack(options);
    const HttpReply page = request(*stack, "GET", "/");
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.body, read_file(stack->dir.file("html/setup.html")));
    EXPECT_EQ(request(*stack, "GET", "/app.js").status, 503);
    const HttpReply style = request(*stack, "GET", "/style.css");
    EXPECT_EQ(style.status, 200) << "the set-up page is styled";
    const HttpReply api = request(*stack, "GET", "/api/ruleset");
    EXPECT_EQ(api.status, 503);
    EXPECT_EQ(api.json,
              json({{"error", "No account exists yet. As root on this host run: fenceloom-user add NAME"},
                    {"setup", true}}));
    HttpReply sign;
    sign_in(*stack, "admin", password, &sign);
    EXPECT_EQ(sign.status, 503);

    // The first account is written while the server runs. Page and sign-in must work on the very
    // next request, without a restart.
    write_accounts_file(*stack, {{"admin", password}});
    EXPECT_EQ(request(*stack, "GET", "/").status, 200);
    Client client = sign_in(*stack, "admin", password, &sign);
    EXPECT_EQ(sign.status, 200);
    EXPECT_EQ(get(client, "/api/ruleset").status, 200);
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(Restart, ApplyLeftPendingByAKilledServiceIsRolledBackAtTheNextStart)
{
    StackOptions options;
    // Ten minutes of window keep the deadline out of this test, so the rollback seen below can
    // only come from the start.
    options.web_table = "confirm_seconds = 600\n";
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    const long long base = apply_and_confirm(client, ruleset_allowing(2501));
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2502)}});
    ASSERT_EQ(applied.status, 200);
    const long long id = applied.json["id"];
    kill_stack(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2502)) << "nothing can roll back after a SIGKILL";

    // Starting again brings up a new namespace with an empty firewall. The start therefore has to
    // do two things: put the previous text into the file and load it into the kernel.
    restart_stack(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2501));
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2501 accept"))
        << "the new namespace's firewall holds the previous one";
    Client again = sign_in(*stack, "admin", password);
    const HttpReply history = get(again, "/api/history");
    ASSERT_GE(history.json["entries"].size(), 2u) << history.body;
    // The entry that was waiting is settled as rolled back, not removed, and the one before it is
    // marked live again.
    EXPECT_EQ(history.json["entries"][0]["id"], id);
    EXPECT_EQ(history.json["entries"][0]["outcome"], "rolled_back");
    EXPECT_EQ(history.json["entries"][1]["id"], base);
    EXPECT_EQ(history.json["entries"][1]["outcome"], "confirmed");
    EXPECT_EQ(history.json["entries"][1]["live"], true);
    EXPECT_TRUE(get(again, "/api/ruleset").json["pending"].is_null());
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(Restart, DamagedDatabaseIsMovedAsideAndDoesNotKeepThePendingApplyLive)
{
    StackOptions options;
    options.web_table = "confirm_seconds = 600\n";
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    apply_and_confirm(client, ruleset_allowing(2511));
    ASSERT_EQ(post(client, "/api/apply", {{"text", ruleset_allowing(2512)}}).status, 200);
    kill_stack(*stack);
    const std::string database = stack->settings.paths.savepath + "/state/history.db";
    // Overwrites the database with bytes SQLite cannot read. The -wal and -shm files are removed
    // with it, because SQLite keeps recent writes in them and could otherwise take pages from
    // there.
    write_file(database, "this is no database\n" + std::string(8192, '\x17'), 0600);
    std::filesystem::remove(database + "-wal");
    std::filesystem::remove(database + "-shm");

    restart_stack(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2511));
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2511 accept"));
    const std::string log = web_stderr(*stack);
    EXPECT_NE(log.find("cannot be used"), std::string::npos) << log;
    // Only the start of the new name is compared. Keeping the damaged file rather than deleting it
    // leaves its content to whoever wants to recover the history.
    EXPECT_NE(log.find("moved aside as " + database + ".damaged-"), std::string::npos) << log;
    // The history is gone, yet the start still knew which apply was waiting. That knowledge has to
    // come from the pending file, which stands beside the database and was left intact here.
    EXPECT_NE(log.find("was still unconfirmed at start; rolled back"), std::string::npos) << log;
    Client again = sign_in(*stack, "admin", password);
    EXPECT_EQ(get(again, "/api/history").json["entries"], json::array()) << "an empty history";
    EXPECT_EQ(post(again, "/api/apply", {{"text", ruleset_allowing(2513)}}).status, 200)
        << "applies go on with the new database";
    EXPECT_EQ(stop_stack(*stack), 0);
}

// A confirmed apply must leave nothing behind for a start to roll back,
// even one that cannot read the history and goes by the pending file alone.
TEST(Restart, ConfirmedApplyClearsThePendingFileAndSurvivesAStartWithoutTheDatabase)
{
    StackOptions options;
    options.web_table = "confirm_seconds = 600\n";
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    const long long confirmed = apply_and_confirm(client, ruleset_allowing(2532));
    const std::string state = stack->settings.paths.savepath + "/state";
    // Read before the kill, so it shows what the confirmation itself left behind, not what a later
    // stop or start tidied up.
    const PendingRead after = read_pending_file(state + "/pending");
    EXPECT_EQ(after.state, PendingState::none)
        << "the pending file still names apply " << after.pending.id << " after apply " << confirmed
        << " was confirmed" << after.why;
    kill_stack(*stack);
    write_file(state + "/history.db", "this is no database\n" + std::string(8192, '\x17'), 0600);
    std::filesystem::remove(state + "/history.db-wal");
    std::filesystem::remove(state + "/history.db-shm");

    restart_stack(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2532));
    const std::string log = web_stderr(*stack);
    EXPECT_NE(log.find("moved aside as"), std::string::npos) << log;
    // The window was 600 seconds and the database is unreadable, so a stale pending file would
    // have been the one thing to cause a rollback here. The log must not mention any.
    EXPECT_EQ(log.find("rolled back"), std::string::npos) << log;
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

TEST(Restart, PendingFileTheWebUserCannotOpenStillLetsTheLeftoverRollBackOnlyOnce)
{
    StackOptions options;
    options.adjust = count_reloads;
    auto stack = start_stack(options);
    auto reloads = [&] { return reloads_so_far(*stack); };
    Client client = sign_in(*stack, "admin", password);
    const std::string base = ruleset_allowing(2521);
    apply_and_confirm(client, base);
    ASSERT_EQ(post(client, "/api/apply", {{"text", ruleset_allowing(2522)}}).status, 200);
    // Taken right after the apply's answer, so the point 8 seconds later lies past the 5-second
    // window whatever the restart took.
    const auto applied_at = std::chrono::steady_clock::now();
    kill_stack(*stack);
    // As root leaves it when it restores a copy: the web user can neither
    // read nor clear the pending file, and only the database says which
    // apply waits.
    const std::string pending = stack->settings.paths.savepath + "/state/pending";
    // Needs the test to run as root. With mode 0600 and root as owner, the web user can neither
    // read the file nor empty it.
    ASSERT_EQ(chown(pending.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pending.c_str(), 0600), 0);

    const long long before_restart = reloads();
    restart_stack(*stack);
    EXPECT_EQ(live_file(*stack), base);
    // Past the apply's own deadline, when the timer would take it up again.
    std::this_thread::sleep_until(applied_at + std::chrono::seconds(8));
    // Counts the installs from just before the restart until past the deadline. One is the
    // rollback of the start; a second would mean that the timer had found the same apply still
    // waiting, because the file could not be cleared.
    EXPECT_EQ(reloads() - before_restart, 1) << "the rollback was installed more than once";
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2521 accept"));
    EXPECT_NE(web_stderr(*stack).find("applies cannot be recorded"), std::string::npos) << web_stderr(*stack);
    Client again = sign_in(*stack, "admin", password);
    EXPECT_TRUE(get(again, "/api/ruleset").json["pending"].is_null());
    const long long before_apply = reloads();
    // With the pending file out of reach a new apply is refused, and the count of reloads next to
    // it shows that nothing was installed first.
    EXPECT_EQ(post(again, "/api/apply", {{"text", ruleset_allowing(2523)}}).status, 507)
        << "installed with no pending file to roll it back after a crash";
    EXPECT_EQ(reloads(), before_apply);
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

TEST(SupervisorGone, ApplyAnswers503AndTheWebServerStops)
{
    StackOptions options;
    // The check step takes the supervisor down with it mid-install.
    options.adjust = [](Settings& settings, const TempDir& dir) {
        // $PPID is the parent of the script's shell, which is the supervisor that runs the check
        // step. SIGKILL leaves it no chance to tell the web server anything.
        settings.files.nft = write_script(dir, "nft-killing-supervisor", "kill -KILL $PPID");
    };
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(22)}});
    EXPECT_EQ(applied.status, 503);
    EXPECT_EQ(applied.json["error"], "The supervisor is not running; the ruleset cannot be installed.");
    // The return value is not compared: the supervisor died by a signal, so there is no exit
    // status of its own to check. The loop after it gives the web server up to 200 times 50 ms,
    // ten seconds, to notice.
    wait_exit(stack->sup, 10);
    for (int tries = 0; tries < 200 && process_running(stack->web_pid); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_running(stack->web_pid)) << "the web server kept serving without a supervisor";
}

// ---- a failed reload

// The reload step loads the live file, then complains once when the test
// has left a flag file: the copy has happened, so the live file has changed.
class FailedReload : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static void SetUpTestSuite()
    {
        StackOptions options;
        options.adjust = [](Settings& settings, const TempDir& dir) {
            // The script ends with status 0 in either case, so it is the text it prints that makes
            // the step count as failed. It removes the flag before it complains, so exactly one
            // reload fails and the one that puts the old ruleset back goes through.
            settings.commands.reload = write_script(
                dir, "reload",
                "/usr/sbin/nft -f " + settings.files.conf + "\nif [ -e " + dir.file("flag") +
                    " ]; then rm -f " + dir.file("flag") + "; echo 'reload refused by the test' >&2; fi");
        };
        stack = start_stack(options);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
    }
    // Applies to whichever reload runs next, be it an install or a rollback. A test chooses
    // between them by when it calls this.
    static void fail_next_reload() { write_file(stack->dir.file("flag"), ""); }
};
std::unique_ptr<Stack> FailedReload::stack;

TEST_F(FailedReload, LiveFileChangedByAFailedInstallIsPutBackAndRecorded)
{
    Client client = sign_in(*stack, "admin", password);
    const std::string base = ruleset_allowing(2601);
    apply_and_confirm(client, base);
    // Set after the base is confirmed, so the install of the next apply meets it. By then the new
    // rules are already in the file and in the kernel, and both have to be put back.
    fail_next_reload();
    const HttpReply refused = post(client, "/api/apply", {{"text", ruleset_allowing(2602)}});
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.json["output"], "reload refused by the test\n");
    EXPECT_TRUE(refused.json["lines"].empty()) << "the reload's text names no line of the candidate";
    EXPECT_EQ(live_file(*stack), base);
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2601 accept"));
    EXPECT_FALSE(nft_shows(*stack, "tcp dport 2602 accept"));

    const json entries = get(client, "/api/history").json["entries"];
    ASSERT_GE(entries.size(), 3u);
    // A failed install that had changed the live file leaves two entries: the refused apply and,
    // above it, one for putting the old ruleset back. The list leaves texts out, so the text of
    // the upper entry is fetched by its id.
    EXPECT_EQ(entries[0]["outcome"], "rolled_back");
    EXPECT_EQ(get(client, "/api/history/" + std::to_string(entries[0]["id"].get<long long>())).json["text"],
              base);
    EXPECT_EQ(entries[1]["outcome"], "refused");
    EXPECT_EQ(entries[1]["output"], "reload refused by the test\n");
}

TEST_F(FailedReload, RollbackThatFailsIsRecordedWithItsError)
{
    Client client = sign_in(*stack, "admin", password);
    apply_and_confirm(client, ruleset_allowing(2701));
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2702)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Set only now that the install has gone through, so the reload at the deadline is the one
    // that fails.
    fail_next_reload();
    const long long id = applied.json["id"];
    EXPECT_EQ(outcome_after_waiting(client, id, 10), "rollback_failed");
    const HttpReply entry = get(client, "/api/history/" + std::to_string(id));
    EXPECT_EQ(entry.json["error"], "reload refused by the test\n");
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null())
        << "a failed rollback left the apply pending";
    EXPECT_NE(web_stderr(*stack).find("ROLLBACK FAILED: reload refused by the test"), std::string::npos);
    EXPECT_EQ(post(client, "/api/apply", {{"text", ruleset_allowing(2703)}}).status, 200)
        << "applies go on after a failed rollback";
    // The new apply has the next id, so the failed rollback added no entry of its own. The
    // confirmation also leaves nothing waiting when the suite stops its stack.
    EXPECT_EQ(post(client, "/api/confirm", {{"id", id + 1}}).status, 200);
}

TEST(Stop, SigtermDuringAnInstallAnswersItFirst)
{
    StackOptions options;
    options.adjust = [](Settings& settings, const TempDir& dir) {
        settings.commands.reload =
            write_script(dir, "slow-reload", "sleep 2\n/usr/sbin/nft -f " + settings.files.conf);
    };
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    HttpReply applied;
    // The request blocks until the install is over, so it runs in a thread while this one stops
    // the stack. `applied` may only be read after join.
    std::thread apply([&] { applied = post(client, "/api/apply", {{"text", ruleset_allowing(2801)}}); });
    // Well inside the two seconds of the reload step.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
    apply.join();
    EXPECT_EQ(applied.status, 200) << applied.body;
    // The stop arrived in the middle of the reload, and still the install was finished and
    // answered, and the new ruleset stays in the live file.
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2801));
}

TEST(Stop, SigtermWithAnApplyPendingPutsThePreviousRulesetBackFirst)
{
    StackOptions options;
    // The window of ten minutes outlasts the test, so the stop itself has to bring the old ruleset
    // back.
    options.web_table = "confirm_seconds = 600\n";
    auto stack = start_stack(options);
    Client client = sign_in(*stack, "admin", password);
    const long long base = apply_and_confirm(client, ruleset_allowing(2811));
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2812)}});
    ASSERT_EQ(applied.status, 200);
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
    EXPECT_EQ(live_file(*stack), ruleset_allowing(2811)) << "the unconfirmed ruleset outlived the stop";
    const std::string log = web_stderr(*stack);
    const std::size_t rolled_back = log.find("was still unconfirmed when the service stopped; rolled back");
    EXPECT_NE(rolled_back, std::string::npos) << log;
    EXPECT_GT(log.find("SIGTERM; saying farewell"), rolled_back) << "the rollback comes before the farewell";

    // Starting once more shows that the rollback was also recorded: the entry reads rolled_back,
    // the earlier one is live, and nothing is left to settle.
    restart_stack(*stack);
    Client again = sign_in(*stack, "admin", password);
    EXPECT_EQ(
        get(again, "/api/history/" + std::to_string(applied.json["id"].get<long long>())).json["outcome"],
        "rolled_back");
    EXPECT_EQ(get(again, "/api/history/" + std::to_string(base)).json["live"], true);
    EXPECT_TRUE(get(again, "/api/ruleset").json["pending"].is_null());
    EXPECT_EQ(stop_stack(*stack), 0);
}

// ---- a crash between the writes of an apply

// Whether `pid` has stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
    // search starts from the end. In "812 (fenceloom-web) T 800" the three characters from the
    // last parenthesis on are ") T". A process that is gone gives no parenthesis and counts as not
    // stopped.
    const std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") T") == 0;
}

// One row per place where the web server stops itself, with what the next start must find and do.
struct CrashCase {
    const char* point;  // where fenceloom-web stops itself before the SIGKILL
    bool confirming;    // stopped in the confirmation, not the apply
    // Whether the candidate, and not the ruleset from before, must be in the live file after the
    // start and still after the stop that follows.
    bool candidate_live;
    // The reloads the start itself may run. Only an apply that had reached the live file without
    // being confirmed has to be taken out again, so one row has 1 and the others 0.
    long long installs_at_start;
    const char* outcome;  // the apply's history entry after the start; "" for none
};

// fenceloom-web stops itself at each point of an apply and its
// confirmation (FENCELOOM_WEB_STOP_AT), is killed there with the
// supervisor, and started again: the previous ruleset is back, or the
// confirmed one kept, and the history says which, or nothing.
TEST(Crash, EveryPointOfAnApplyEndsWithThePreviousRulesetBackOrTheConfirmedOneKept)
{
    // The rows follow the order of the writes. At the first the history has no entry yet, so none
    // may appear later. At the second there is an entry but no install, so it is settled as rolled
    // back without a reload. At the third the install has to be undone. At the last the
    // confirmation is recorded, and the start must keep the ruleset.
    const CrashCase cases[] = {
        {"pending-written", false, false, 0, ""},
        {"recorded", false, false, 0, "rolled_back"},
        {"installed", false, false, 1, "rolled_back"},
        {"confirmation-recorded", true, true, 0, "confirmed"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.point);
        StackOptions options;
        options.adjust = count_reloads;
        options.web_table = "confirm_seconds = 600\n";
        auto stack = prepare_stack(options);
        // The stop point is passed as an environment variable in front of the command.
        // restart_stack is then the first start of this prepared stack.
        stack->exec_prefix = std::string("env FENCELOOM_WEB_STOP_AT=") + c.point;
        restart_stack(*stack);
        Client client = sign_in(*stack, "admin", password);
        // The first apply: the stop point is reached on the first pass.
        const std::string base = first_ruleset;
        const std::string candidate = ruleset_allowing(3002);
        const long long id = 2;  // after the baseline entry
        HttpReply applied;
        // The request in flight when the server stops gets no answer until the kill, so it must
        // not block the test. In the confirming case the apply is answered and the confirmation is
        // the one that hangs.
        std::thread request([&] {
            applied = post(client, "/api/apply", {{"text", candidate}});
            if (c.confirming)
                post(client, "/api/confirm", {{"id", id}});
        });
        // Waits up to 300 times 50 ms, fifteen seconds, for the server to reach its point.
        for (int tries = 0; tries < 300 && !stopped(stack->web_pid); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(stopped(stack->web_pid)) << "never reached " << c.point << "\n" << web_stderr(*stack);
        // SIGKILL works on a stopped process, which would not act on SIGTERM until it was
        // continued. It also breaks the open connection, so the thread's request returns and join
        // can finish.
        kill_stack(*stack);
        request.join();
        if (c.confirming) {
            EXPECT_EQ(applied.status, 200) << applied.body;
        }

        // Without this the next start would stop at the same point again as soon as an apply got
        // there.
        stack->exec_prefix = "";
        const long long before = reloads_so_far(*stack);
        restart_stack(*stack);
        EXPECT_EQ(reloads_so_far(*stack) - before, c.installs_at_start);
        EXPECT_EQ(live_file(*stack), c.candidate_live ? candidate : base);
        Client again = sign_in(*stack, "admin", password);
        EXPECT_TRUE(get(again, "/api/ruleset").json["pending"].is_null());
        const HttpReply entry = get(again, "/api/history/" + std::to_string(id));
        if (*c.outcome == '\0') {
            EXPECT_EQ(entry.status, 404) << entry.body;
        } else {
            EXPECT_EQ(entry.json.value("outcome", ""), c.outcome) << entry.body;
        }
        const HttpReply history = get(again, "/api/history");
        // Exactly one entry may be marked live: the candidate with id 2 if it was confirmed, the
        // baseline with id 1 otherwise. This also holds for the first row, where the baseline is
        // the only entry.
        for (const json& listed : history.json["entries"])
            EXPECT_EQ(listed["live"], listed["id"] == (c.candidate_live ? id : 1)) << history.body;
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        EXPECT_EQ(live_file(*stack), c.candidate_live ? candidate : base) << "the stop changed it";
    }
}

// ---- the confirmation window and the wall clock

// fenceloom-web runs under libfaketime with its wall clock read anew from a
// file on each call and its monotonic clock left real: the test steps the
// wall clock back an hour while an apply waits, as a time sync might. The
// window must close when its seconds have passed all the same.
TEST(Timer, WallClockStepBackDoesNotStretchTheWindow)
{
#ifdef FENCELOOM_SANITIZED
    GTEST_SKIP()
        << "the sanitizer runtime must come first among the loaded libraries; libfaketime is preloaded";
#endif
    constexpr const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(faketime, R_OK) != 0)
        GTEST_SKIP() << faketime << " is missing: deps.sh installs the faketime package";
    StackOptions options;
    options.adjust = count_reloads;
    // Only prepared here, because the clock file and the prefix that names it must exist before
    // the web server is started.
    auto stack = prepare_stack(options);
    // In the state directory: the only one the confined web user can read.
    const std::string state = stack->settings.paths.savepath + "/state";
    std::filesystem::create_directories(state);
    const std::string clock = state + "/wall-clock";
    write_file(clock, "+0\n");
    stack->exec_prefix = std::string("env LD_PRELOAD=") + faketime + " FAKETIME_TIMESTAMP_FILE=" + clock +
                         " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1";
    restart_stack(*stack);
    Client client = sign_in(*stack, "admin", password);
    const std::string base = ruleset_allowing(2951);
    apply_and_confirm(client, base);
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2952)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    const auto applied_at = std::chrono::steady_clock::now();
    // Takes effect on the server's next look at the clock. From now on its wall clock runs an hour
    // behind the deadline it has already given out.
    write_file(clock, "-3600\n");
    const HttpReply waiting = get(client, "/api/ruleset");
    EXPECT_EQ(waiting.json["pending"]["confirm_by"], applied.json["confirm_by"])
        << "clients keep the time shown";
    // A server that subtracted its wall clock from confirm_by would now report about 3605 seconds.
    // The default 999 makes a missing value fail as well.
    EXPECT_LE(waiting.json["pending"].value("seconds_left", 999), 5) << waiting.body;

    // Five seconds of window; a loaded machine gets ten more. The rollback
    // copies the file and then reloads it, so the firewall follows the file
    // a moment later: both are waited for.
    auto rolled_back = [&] {
        return live_file(*stack) == base && nft_shows(*stack, "tcp dport 2951 accept");
    };
    // Waits for either the rollback or the end of the time; the two checks after the loop tell
    // which of them happened and whether file or firewall was behind.
    while (!rolled_back() && std::chrono::steady_clock::now() < applied_at + std::chrono::seconds(15))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(live_file(*stack), base) << "the window was stretched by the wall clock's step";
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2951 accept")) << "the rolled-back file was not reloaded";
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

// ---- start-up refused

struct StartupCase {
    const char* name;
    const char* web_table;
    std::function<void(Settings&, const TempDir&)> adjust;
    const char* expected;
};

TEST(Startup, EachWrongSettingStopsBeforeTheHandshakeWithOneLine)
{
    const StartupCase cases[] = {
        {"missing user", "user = \"fenceloom-no-such-user\"\n", nullptr,
         "the user fenceloom-no-such-user does not exist; create it with 'adduser --system"},
        {"root user", "user = \"root\"\n", nullptr, "is root or in root's group"},
        {"window too short", "confirm_seconds = 2\n", nullptr, "web.confirm_seconds is 2, outside 5 to 3600"},
        {"float for an integer", "history_keep = 10.0\n", nullptr, "web.history_keep must be an integer"},
        {"host name for listen", "listen = \"localhost\"\n", nullptr, "web.listen must be an IP address"},
        {"unknown key", "colour = \"green\"\n", nullptr, "web.colour is not a key of [web]"},
        {"missing certificate", "",
         [](Settings& s, const TempDir& dir) { s.files.tlscert = dir.file("missing.crt"); },
         "cannot load the TLS certificate"},
        {"key of another certificate", "",
         [](Settings& s, const TempDir& dir) {
             // Makes a second key and certificate and uses only the key, so both files can be read
             // and only the pair does not match.
             run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                         "/CN=other -keyout " +
                         dir.file("other.key") + " -out " + dir.file("other.crt"));
             s.files.tlskey = dir.file("other.key");
         },
         "does not belong to the certificate"},
        {"candidate where the web user can write", "",
         [](Settings& s, const TempDir& dir) {
             std::filesystem::create_directories(dir.file("open"));
             // A separate chmod is needed because the umask takes bits away when a directory is
             // created. With 0777 the web user could replace the candidate between check and
             // install.
             chmod(dir.file("open").c_str(), 0777);
             s.files.test = dir.file("open/candidate.nft");
         },
         "can write; choose files.test in a directory only root can write"},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        StackOptions options;
        options.web_table = c.web_table;
        options.adjust = c.adjust;
        auto stack = prepare_stack(options);
        start_processes(*stack);
        // The processes are expected to end by themselves, so nothing stops them here. A start
        // that wrongly succeeded would run into the 30 seconds.
        const int status = wait_exit(stack->sup, 30);
        const std::string log = web_stderr(*stack);
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        // However fast fenceloom-web gives up, the supervisor's handshake
        // lines are written and it ends on the refused handshake.
        EXPECT_NE(log.find("Webserver failed to initialize"), std::string::npos) << log;
        // The supervisor ends with 0 although the start failed. The failure can be seen in the two
        // log lines checked before.
        EXPECT_EQ(status, 0) << log;
    }
}

// The supervisor held back from writing its first handshake line long
// after fenceloom-web has judged its settings: the refused setting must
// still end the run as a failed initialisation, not as a failed write.
TEST(Startup, WrongSettingEndsTheSameWayWhenTheKeyLineComesLate)
{
    StackOptions options;
    options.web_table = "colour = \"green\"\n";
    auto stack = prepare_stack(options);
    // LeakSanitizer cannot run in a traced process: a sanitized supervisor
    // leaves its leak check off here.
    stack->exec_prefix = "env ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" "
                         "strace -o /dev/null -e trace=write -e inject=write:delay_enter=2s:when=1 --";
    start_processes(*stack);
    const int status = wait_exit(stack->sup, 30);
    const std::string log = web_stderr(*stack);
    EXPECT_NE(log.find("web.colour is not a key of [web]"), std::string::npos) << log;
    EXPECT_NE(log.find("Webserver failed to initialize"), std::string::npos) << log;
    EXPECT_EQ(status, 0) << log;
}

TEST(Startup, CandidateIsCreatedAfreshByRootAndTheWebServerRunsAsItsUser)
{
    StackOptions options;
    options.adjust = [](Settings& s, const TempDir& dir) {
        // Whatever was there, a link to another file included, is replaced.
        write_file(dir.file("elsewhere"), "untouched\n");
        // Puts a link where the candidate will be. A start that opened the path without replacing
        // it would write through the link, and the text of the other file would show it.
        std::filesystem::create_symlink(dir.file("elsewhere"), s.files.test);
    };
    auto stack = start_stack(options);
    struct stat candidate {};
    // lstat looks at the name itself, while stat would follow a link that was still there and
    // report on the file behind it.
    ASSERT_EQ(lstat(stack->settings.files.test.c_str(), &candidate), 0);
    EXPECT_TRUE(S_ISREG(candidate.st_mode));
    EXPECT_EQ(candidate.st_uid, 0u);
    EXPECT_EQ(candidate.st_mode & 07777, 0600u) << "local users could read drafts";
    EXPECT_EQ(read_file(stack->dir.file("elsewhere")), "untouched\n");

    const std::string status = read_file("/proc/" + std::to_string(stack->web_pid) + "/status");
    const std::string nobody = std::to_string(getpwnam("nobody")->pw_uid);
    // The line lists the real, effective, saved and file system user. All four must be nobody: a
    // saved id of root would let the process switch back.
    EXPECT_NE(status.find("Uid:\t" + nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody),
              std::string::npos)
        << status;
    const std::size_t groups = status.find("\nGroups:");
    ASSERT_NE(groups, std::string::npos);
    // The search hit begins with the line feed before the word, and both together are 8
    // characters, so the list starts at groups + 8. The end is searched from groups + 1 to step
    // over that first line feed.
    const std::string group_list = status.substr(groups + 8, status.find('\n', groups + 1) - groups - 8);
    EXPECT_EQ(group_list.find_first_not_of(" \t"), std::string::npos)
        << "supplementary groups were kept: " << group_list;
    const std::string stat_line = read_file("/proc/" + std::to_string(stack->web_pid) + "/stat");
    // Field 6 is the session: its own, so it left the supervisor's.
    std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(stack->web_pid));

    struct stat state_dir {};
    ASSERT_EQ(stat((stack->settings.paths.savepath + "/state").c_str(), &state_dir), 0);
    EXPECT_EQ(state_dir.st_uid, getpwnam("nobody")->pw_uid);
    // Only the owner may enter. The history with its rulesets and the pending file live in this
    // directory.
    EXPECT_EQ(state_dir.st_mode & 07777, 0700u);
    EXPECT_EQ(stop_stack(*stack), 0);
}

TEST(Startup, LaterStartsNeedNoRightToChangeOwnersOrPassFileModes)
{
    // The first start runs with full rights and sets up the state directory; the restricted one
    // below has to find it ready.
    auto stack = start_stack();
    EXPECT_EQ(stop_stack(*stack), 0);
    // The capabilities the service unit leaves: once state/ belongs to the
    // web user, a start must not need to open, chown or chmod it again.
    stack->exec_prefix = "setpriv --bounding-set -all,+net_admin,+setuid,+setgid,+net_bind_service --";
    restart_stack(*stack);
    const std::string status = read_file("/proc/" + std::to_string(stack->sup.pid) + "/status");
    // The mask is the sum of the four capabilities kept, by bit number: setgid 6 (0x40), setuid 7
    // (0x80), net_bind_service 10 (0x400) and net_admin 12 (0x1000), together 0x14c0. It proves
    // that the restriction took hold, so that the start above means something.
    EXPECT_NE(status.find("CapBnd:\t00000000000014c0"), std::string::npos) << status;
    Client client = sign_in(*stack, "admin", "right horse battery");
    // A start alone is not enough: the apply shows that recording and installing work with these
    // few capabilities too.
    EXPECT_EQ(post(client, "/api/apply", {{"text", ruleset_allowing(2222)}}).status, 200);
    EXPECT_EQ(stop_stack(*stack), 0);
}

// ---- includes and nft's output

// include_dirs names dir/nftables.d; nft is the real one, except that a
// candidate holding the word LOUD makes the check step complain at length.
class Includes : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static std::string allowed;
    static void SetUpTestSuite()
    {
        StackOptions options;
        options.adjust = [](Settings& settings, const TempDir& dir) {
            // The word is looked for in the third argument, which is the candidate's path in the
            // check step. The complaint is 300000 bytes of the same line; any other call is passed
            // on to the real nft with its arguments unchanged.
            settings.files.nft =
                write_script(dir, "loud-nft",
                             "if grep -q LOUD \"$3\"; then yes 'Error: a complaint that goes on' "
                             "| head -c 300000 >&2; exit 1; fi\nexec /usr/sbin/nft \"$@\"");
        };
        // Only prepared, since the path of the allowed directory has to go into the settings
        // before the start.
        stack = prepare_stack(options);
        allowed = stack->dir.file("nftables.d");
        std::filesystem::create_directories(allowed);
        write_file(allowed + "/ok.nft", "table inet included {\n}\n");
        write_file(allowed + "/broken.nft",
                   "table inet broken {\n\tchain c {\n\t\twords only this file holds\n\t}\n}\n");
        write_file(stack->dir.file("outside.nft"), "table inet outside {\n}\n");
        stack->web_table += "include_dirs = [\"" + allowed + "\"]\n";
        restart_stack(*stack);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
    }
};
std::unique_ptr<Stack> Includes::stack;
std::string Includes::allowed;

TEST_F(Includes, FilesOutsideTheDirectoriesAreRefusedBeforeNftReadsThem)
{
    Client client = sign_in(*stack, "admin", password);
    const std::string live_before = live_file(*stack);
    const std::string accounts = stack->settings.paths.savepath + "/accounts";
    // Each of these must be refused by its name alone. The last entry but one begins with the
    // allowed directory and leaves it again, so comparing only the start of the path would not be
    // enough.
    const std::string paths[] = {
        stack->settings.files.tlskey,  // the TLS key
        accounts,                      // every password hash
        "/dev/zero",                   // never ends
        stack->dir.file("outside.nft"),
        stack->dir.file("*.nft"),  // a glob outside
        allowed + "/../outside.nft",
        "/etc/ld.so.cache",  // bytes that are not UTF-8
    };
    for (const std::string& path : paths) {
        const auto start = std::chrono::steady_clock::now();
        const HttpReply reply = post(client, "/api/apply", {{"text", "include \"" + path + "\"\n"}});
        // Five seconds are plenty for a refusal, but a server that started to read /dev/zero would
        // not be done by then.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
        EXPECT_EQ(reply.status, 422) << path << ": " << reply.body;
        EXPECT_EQ(reply.json["include_dirs"], json::array({allowed})) << path;
        EXPECT_NE(reply.json.value("error", "").find("may be included"), std::string::npos) << reply.body;
        // The output member holds what nft printed. Its absence is taken as the sign that nft was
        // not started for this text.
        EXPECT_FALSE(reply.json.contains("output")) << path << ": nft ran";
    }
    for (const std::string& secret : {stack->settings.files.tlskey, accounts}) {
        std::istringstream lines(read_file(secret));
        std::string line;
        while (std::getline(lines, line)) {
            // Short lines, such as an empty one, could turn up in a log or a reply by chance and
            // raise a false alarm, so only lines of 8 characters or more are searched for.
            if (line.size() < 8)
                continue;
            EXPECT_EQ(web_stderr(*stack).find(line), std::string::npos) << "logged: " << line;
            EXPECT_EQ(get(client, "/api/history?limit=500").body.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(live_file(*stack), live_before);
    EXPECT_EQ(get(client, "/api/ruleset").status, 200) << "the server still answers after /dev/zero";
}

TEST_F(Includes, WhatNftWouldReadPastANulOrThroughALinkIsRefusedBeforeNftRuns)
{
    Client client = sign_in(*stack, "admin", password);
    const std::string live_before = live_file(*stack);
    // nft stops reading the name at the NUL and opens the TLS key; the text
    // after it, read as a path, leads back to ok.nft.
    const std::filesystem::path key = stack->settings.files.tlskey;
    // The way from the key's directory to the allowed one. If the key were D/tls.key and the
    // directory D/nftables.d, this would be nftables.d, and the text after the NUL would lead to
    // D/nftables.d/ok.nft.
    const std::string back = std::filesystem::path(allowed).lexically_relative(key.parent_path()).string();
    // The NUL is added as a string of length 1, because a literal would be cut off at it. JSON
    // carries it as an escape, so it reaches the server intact.
    const std::string past_nul =
        "flush ruleset\ninclude \"" + key.string() + std::string(1, '\0') + "/../" + back + "/ok.nft\"\n";
    const HttpReply nul = post(client, "/api/apply", {{"text", past_nul}});
    EXPECT_EQ(nul.status, 422) << nul.body;
    EXPECT_EQ(nul.json.value("error", ""), "Line 2 holds the control character U+0000. A ruleset may hold no "
                                           "control character but tab and line feed.")
        << nul.body;
    EXPECT_FALSE(nul.json.contains("output")) << "nft ran: " << nul.body;

    // sub/link/.. is elsewhere to the kernel; only the text makes it sub.
    std::filesystem::create_directories(stack->dir.file("elsewhere/inner"));
    write_file(stack->dir.file("elsewhere/leak.nft"), "words only the file elsewhere holds\n");
    std::filesystem::create_directories(allowed + "/sub");
    // The link points to elsewhere/inner, so for the kernel its parent is elsewhere, where
    // leak.nft lies. Dropping link/.. from the text instead gives sub, which is allowed, and this
    // difference is what the test is about.
    std::filesystem::create_symlink(stack->dir.file("elsewhere/inner"), allowed + "/sub/link");
    const HttpReply link =
        post(client, "/api/apply", {{"text", "flush ruleset\ninclude \"" + allowed + "/sub/link/../*\"\n"}});
    EXPECT_EQ(link.status, 422) << link.body;
    EXPECT_NE(link.json.value("error", "").find("names nothing that may be included"), std::string::npos)
        << link.body;
    EXPECT_FALSE(link.json.contains("output")) << "nft ran: " << link.body;
    EXPECT_EQ(link.body.find("elsewhere holds"), std::string::npos) << link.body;
    // The shared directory is put back as it was, for the other tests of the suite.
    std::filesystem::remove_all(allowed + "/sub");
    EXPECT_EQ(live_file(*stack), live_before);
}

TEST_F(Includes, FilesInsideAreLoadedAndOnlyTheCandidatesOwnLinesAreQuoted)
{
    Client client = sign_in(*stack, "admin", password);
    // After the flush at the start of the ruleset, which would undo it; a
    // wildcard, so that the directory must be listed.
    const std::string text = ruleset_allowing(3001) + "include \"" + allowed + "/o?.nft\"\n";
    apply_and_confirm(client, text);
    EXPECT_TRUE(nft_shows(*stack, "table inet included"));

    const HttpReply refused =
        post(client, "/api/apply", {{"text", "flush ruleset\ninclude \"" + allowed + "/broken.nft\"\n"}});
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(refused.body.find("words only this file holds"), std::string::npos) << refused.body;
    const std::string output = refused.json["output"];
    // In place of the faulty text the output names the line and the file, which is enough for
    // somebody who may read it.
    EXPECT_NE(output.find("(line 3 of " + allowed + "/broken.nft)"), std::string::npos) << output;
    ASSERT_FALSE(refused.json["lines"].empty());
    EXPECT_EQ(refused.json["lines"][0]["line"], 2) << "the error points at the include line";
    const json entry = get(client, "/api/history?limit=1").json["entries"][0];
    EXPECT_EQ(entry["output"], output);
}

TEST_F(Includes, LongOutputIsCutInTheAnswerAndTheHistory)
{
    Client client = sign_in(*stack, "admin", password);
    const HttpReply refused = post(client, "/api/apply", {{"text", "# LOUD\n" + ruleset_allowing(3002)}});
    ASSERT_EQ(refused.status, 422);
    const std::string output = refused.json["output"];
    // Of the 300000 bytes at most 65536 remain, and that includes the closing remark about how
    // many were dropped.
    EXPECT_LE(output.size(), 64u * 1024);
    EXPECT_TRUE(output.ends_with("more bytes not kept]\n")) << output.substr(output.size() - 100);
    const json entry = get(client, "/api/history?limit=1").json["entries"][0];
    // Compared inside EXPECT_TRUE so that a failure prints just the end of the text; EXPECT_EQ
    // would print both long texts.
    EXPECT_TRUE(entry["output"] == output) << "the history keeps another text: "
                                           << entry["output"].get<std::string>().substr(output.size() - 100);
    EXPECT_EQ(entry["error"], "Error: a complaint that goes on");
}

// ---- a full state file system

TEST(FullState, ApplyThatCannotBeRecordedIsRefusedAndTheRollbackRunsOnce)
{
    StackOptions options;
    options.adjust = count_reloads;
    auto stack = prepare_stack(options);
    const std::string state = stack->settings.paths.savepath + "/state";
    std::filesystem::create_directories(state);
    // The line runs before the stack's programs start and puts a file system of 1 MB over the
    // state directory. The mount belongs to the stack, so the test reaches its files through
    // in_mounts and not by the plain path.
    stack->before_exec = "mount -t tmpfs -o size=1m tmpfs " + state;
    restart_stack(*stack);
    auto reloads = [&] { return reloads_so_far(*stack); };
    // dd writes until no space is left and then fails, which is what is wanted here, so true at
    // the end hides its status.
    auto fill = [&] { in_mounts(*stack, "dd if=/dev/zero of=" + state + "/filler bs=4k 2>/dev/null; true"); };
    Client client = sign_in(*stack, "admin", password);
    const std::string base = ruleset_allowing(2901);
    apply_and_confirm(client, base);

    // A ruleset with a long comment, so that its record needs blocks the
    // full file system cannot give.
    fill();
    // The 4000 lines add about 167 KB. They are comments, so the ruleset itself would install
    // without trouble and only its size stands in the way.
    std::string padded = ruleset_allowing(2902);
    for (int i = 0; i < 4000; ++i)
        padded += "# padding line " + std::to_string(i) + " of a long explanation\n";
    const long long installs = reloads();
    const HttpReply refused = post(client, "/api/apply", {{"text", padded}});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_FALSE(refused.json.value("error", "").empty());
    EXPECT_EQ(reloads(), installs) << "installed although it could not be recorded";
    EXPECT_EQ(live_file(*stack), base);
    EXPECT_FALSE(nft_shows(*stack, "tcp dport 2902 accept"));
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null());

    // Room for one apply, then none for anything after it: not even for
    // its confirmation, which would be undone by the next start.
    in_mounts(*stack, "rm -f " + state + "/filler");
    // Installed and recorded while there is room. Filling up comes after it, so the confirmation
    // is the first write that fails.
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2903)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    fill();
    const long long before_rollback = reloads();
    // The confirmation is refused because it could not be recorded, and the apply goes on waiting.
    // Saying yes here would promise something the next start could not know about.
    const HttpReply kept = post(client, "/api/confirm", {{"id", applied.json["id"]}});
    EXPECT_EQ(kept.status, 507) << kept.body;
    EXPECT_FALSE(get(client, "/api/ruleset").json["pending"].is_null()) << "still waiting for its deadline";
    for (int tries = 0; tries < 100 && live_file(*stack) != base; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(live_file(*stack), base) << "no rollback with a full state file system";
    // Three more seconds give a second install the time to happen, in case the outcome that could
    // not be written makes the server try again.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(reloads() - before_rollback, 1) << "the rollback was installed more than once";
    EXPECT_TRUE(nft_shows(*stack, "tcp dport 2901 accept"));
    EXPECT_TRUE(get(client, "/api/ruleset").json["pending"].is_null());
    const std::string log = web_stderr(*stack);
    std::size_t rollbacks = 0;
    // Counts the log lines as well as the reloads: a repeated rollback that found nothing to
    // install would show up only here.
    for (std::size_t at = log.find("was not confirmed in time"); at != std::string::npos;
         at = log.find("was not confirmed in time", at + 1))
        ++rollbacks;
    EXPECT_EQ(rollbacks, 1u) << log;
    in_mounts(*stack, "rm -f " + state + "/filler");
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

// The state file system stays full across restarts: its files are copied
// out while the service runs (each start mounts a new one) and back into a
// full one at the next start.
TEST(FullState, RollbackThatCouldNotBeRecordedIsNotInstalledAgainOverAHandEdit)
{
    StackOptions options;
    options.adjust = count_reloads;
    auto stack = prepare_stack(options);
    const std::string state = stack->settings.paths.savepath + "/state";
    const std::string kept = stack->dir.file("state-kept");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(kept);
    const std::string fill = "dd if=/dev/zero of=" + state + "/filler bs=4k 2>/dev/null || true";
    stack->before_exec = "mount -t tmpfs -o size=1m tmpfs " + state;
    restart_stack(*stack);
    auto reloads = [&] { return reloads_so_far(*stack); };
    // Empties the copy and fills it from the state directory, without the filler. The copy lies
    // outside the mounted file system and so outlives the stop, and cp -a keeps owners and modes,
    // which the web user needs.
    auto keep_state = [&] {
        in_mounts(*stack, "rm -rf " + kept + "/* && cd " + state +
                              " && find . -mindepth 1 -maxdepth 1 ! -name filler -exec cp -a {} " + kept +
                              "/ \\;");
    };
    Client client = sign_in(*stack, "admin", password);
    const std::string base = ruleset_allowing(2911);
    apply_and_confirm(client, base);
    const HttpReply applied = post(client, "/api/apply", {{"text", ruleset_allowing(2912)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    const long long id = applied.json["id"];
    in_mounts(*stack, fill);
    const std::string rolled_back = "apply " + std::to_string(id) + " was not confirmed in time; rolled back";
    // Waits for the log line, up to fifteen seconds. It is written after the rollback, so the live
    // file can be checked straight away.
    for (int tries = 0; tries < 150 && web_stderr(*stack).find(rolled_back) == std::string::npos; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(live_file(*stack), base) << "the deadline's rollback";
    // This is the condition the rest of the test stands on: the rollback was done, but the records
    // still say that the apply is waiting.
    const std::string not_recorded = "recording the outcome of apply " + std::to_string(id) + " failed";
    ASSERT_NE(web_stderr(*stack).find(not_recorded), std::string::npos) << web_stderr(*stack);
    keep_state();
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);

    // An admin edits the live file by hand while the service is down.
    const std::string edit = ruleset_allowing(2913);
    write_file(stack->settings.files.conf, edit);
    // The start now mounts, copies the kept state back and fills up the rest, in that order.
    // Filling first would leave no room for the copy.
    stack->before_exec += "\ncp -a " + kept + "/. " + state + "/\n" + fill;
    // Two starts in a row, because the first cannot record anything either. The second meets the
    // same records and must come to the same result.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start) + " after the edit");
        const long long before = reloads();
        restart_stack(*stack);
        EXPECT_EQ(live_file(*stack), edit);
        // Both checks are needed: the file could still hold the edit after a reload of it, and the
        // counter would show that.
        EXPECT_EQ(reloads(), before) << "a ruleset was installed over the hand edit";
        const std::string log = web_stderr(*stack);
        EXPECT_NE(log.find("apply " + std::to_string(id) +
                           " was still unconfirmed at start, but the live file does not hold it"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("rolled back\n"), std::string::npos) << log;
        Client again = sign_in(*stack, "admin", password);
        EXPECT_TRUE(get(again, "/api/ruleset").json["pending"].is_null());
        keep_state();
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
    }

    // With room again the ending is recorded once, and the start after has
    // nothing left to settle.
    stack->before_exec = "mount -t tmpfs -o size=1m tmpfs " + state + "\ncp -a " + kept + "/. " + state + "/";
    restart_stack(*stack);
    Client again = sign_in(*stack, "admin", password);
    const HttpReply entry = get(again, "/api/history/" + std::to_string(id));
    EXPECT_EQ(entry.json["outcome"], "rolled_back") << entry.body;
    keep_state();
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
    // The state kept just before already holds the outcome, so this start must not mention the
    // apply, and the hand edit must have lasted through all of it.
    restart_stack(*stack);
    EXPECT_EQ(web_stderr(*stack).find("was still unconfirmed at start"), std::string::npos)
        << web_stderr(*stack);
    EXPECT_EQ(live_file(*stack), edit);
    EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
}

}  // namespace

}  // namespace fenceloom
