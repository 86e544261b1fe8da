// SPDX-License-Identifier: GPL-3.0-or-later
// API tokens and the confirmation over a new connection, through the whole
// real stack (supervisor, fenceloom-web, nft, curl and Python's HTTPS
// client in the stack's namespace).

#include "web_stack.h"

#include "tokens.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <ctime>

using nlohmann::json;

namespace fenceloom {
namespace {

// Sends requests with API tokens to a running stack and checks what each kind of token may do,
// what a confirmation needs of its connection, and what the metrics report. The Tokens tests share
// one stack with its history and counters, so they look at the newest entries or at differences
// rather than at absolute totals. Their requests go through with_token, which puts the token in
// the header and leaves cookies out. The NewConnection tests start stacks of their own and run a
// Python script inside the namespace, because they must control when a connection opens and when
// its bytes leave. That script prints one JSON value per line, and the test reads the lines by
// position.
const std::string ci_token = "flt_" + std::string(64, 'c');
const std::string old_token = "flt_" + std::string(64, 'o');
// Used in two roles: in the suite's first token list it belongs to ghost, which is not among the
// accounts, and the removal test later hands it to robot as a valid token before taking it away.
const std::string gone_token = "flt_" + std::string(64, 'g');
const std::string reader_token = "flt_" + std::string(64, 'r');

std::string bearer(const std::string& token)
{
    return "Authorization: Bearer " + token;
}

// Replaces the whole list, so a token missing from `tokens` stops being valid. The file is given
// to the group of nobody, the user the web server runs as in these stacks. The function returns
// void because the ASSERT macros need that, and a failed one leaves this helper but not the test
// that called it.
void write_tokens_file(const Stack& stack, const std::vector<fenceloom::Token>& tokens)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(fenceloom::write_tokens(fenceloom::tokens_path(stack.settings), tokens, nobody->pw_gid),
              std::nullopt);
}

// `expires` is a Unix time, and the default 0 means no expiry: ci is written that way and is
// accepted throughout. Only the hash of the token goes into the entry, while the requests carry
// the token itself.
fenceloom::Token token_entry(const std::string& account, const std::string& label, const std::string& token,
                             long long expires = 0, bool read_only = false)
{
    return {account, label, 1, expires, fenceloom::token_hash(token), read_only};
}

// A null `body` sends neither content nor a Content-Type; anything else is dumped and declared as
// JSON, which the apply route insists on. The empty string before `source` stands where other
// calls pass a cookie jar, so no session travels with the request and the token alone decides the
// answer.
HttpReply with_token(Stack& stack, const std::string& token, const std::string& method,
                     const std::string& path, const json& body = nullptr, const std::string& source = "")
{
    std::vector<std::string> headers = {bearer(token)};
    if (!body.is_null())
        headers.push_back("Content-Type: application/json");
    return request(stack, method, path, body.is_null() ? "" : body.dump(), headers, "", source);
}

// The stack is static because it is started once for the suite and used by tests that are separate
// objects. An apply or a failed sign-in in one test is therefore visible in the history and
// counters the next one reads.
class Tokens : public testing::Test {
protected:
    static std::unique_ptr<Stack> stack;
    static void SetUpTestSuite()
    {
        StackOptions options;
        options.accounts = {{"admin", "right horse battery"}, {"robot", "another horse battery"}};
        stack = start_stack(options);
        // One token for each way a check can go: ci is valid, old ran out a minute ago, left names
        // an account that does not exist, and scrape is valid but read-only. The last argument of
        // token_entry sets the read-only mark, so the 0 before it has to be written out.
        write_tokens_file(*stack, {token_entry("robot", "ci", ci_token),
                                   token_entry("robot", "old", old_token, std::time(nullptr) - 60),
                                   token_entry("ghost", "left", gone_token),
                                   token_entry("robot", "scrape", reader_token, 0, true)});
    }
    static void TearDownTestSuite()
    {
        // The exit status is a check too: after all the refused and accepted requests of the suite
        // the stack must still stop with 0. The log is printed if it does not.
        EXPECT_EQ(stop_stack(*stack), 0) << web_stderr(*stack);
        stack.reset();
    }
};
std::unique_ptr<Stack> Tokens::stack;

TEST_F(Tokens, BearerRequestsNeedNoCsrfTokenAndNeverGetACookie)
{
    const HttpReply live = with_token(*stack, ci_token, "GET", "/api/ruleset");
    EXPECT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(live.header("set-cookie"), "");

    const HttpReply applied = with_token(*stack, ci_token, "POST", "/api/apply",
                                         {{"text", ruleset_allowing(2222)}, {"comment", "from CI"}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.header("set-cookie"), "");
    // The default 0 keeps a reply without an id from throwing here; the confirmation below would
    // then fail with its own message.
    const long long id = applied.json.value("id", 0LL);
    const HttpReply confirmed = with_token(*stack, ci_token, "POST", "/api/confirm", {{"id", id}});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(confirmed.header("set-cookie"), "");

    // The history names the account and the token's label; a session's
    // apply has no label.
    const HttpReply entry = with_token(*stack, ci_token, "GET", "/api/history/" + std::to_string(id));
    ASSERT_EQ(entry.status, 200) << entry.body;
    EXPECT_EQ(entry.json["user"], "robot");
    EXPECT_EQ(entry.json["token_label"], "ci");
    EXPECT_EQ(entry.json["outcome"], "confirmed");
    EXPECT_EQ(entry.json["comment"], "from CI");

    Client admin = sign_in(*stack, "admin", "right horse battery");
    // This puts back the ruleset the stack began with and also gives the history an entry made by
    // a session. As the list is newest first, this is entries[0] and the token's apply from above
    // comes right after it.
    const HttpReply by_session = post(admin, "/api/apply", {{"text", first_ruleset}});
    ASSERT_EQ(by_session.status, 200) << by_session.body;
    const long long session_id = by_session.json.value("id", 0LL);
    EXPECT_EQ(post(admin, "/api/confirm", {{"id", session_id}}).status, 200);
    const HttpReply history = with_token(*stack, ci_token, "GET", "/api/history");
    ASSERT_EQ(history.status, 200) << history.body;
    ASSERT_GE(history.json["entries"].size(), 2u);
    EXPECT_EQ(history.json["entries"][0]["user"], "admin");
    EXPECT_TRUE(history.json["entries"][0]["token_label"].is_null()) << history.body;
}

TEST_F(Tokens, CookieAndCsrfRulesStillHoldBesideBearer)
{
    // A session request that changes something still needs its CSRF token,
    // and a bearer header with a wrong token is not rescued by a session.
    Client admin = sign_in(*stack, "admin", "right horse battery");
    // The request carries the valid session cookie, a valid body and the right content type. Only
    // the X-CSRF-Token header is left out, so nothing else can account for the 403.
    const HttpReply no_csrf = request(*stack, "POST", "/api/apply", json{{"text", first_ruleset}}.dump(),
                                      {"Content-Type: application/json"}, admin.jar);
    EXPECT_EQ(no_csrf.status, 403) << no_csrf.body;
    // A valid cookie and an unknown bearer token in one request. The 401 shows that the header
    // decides once it is present; falling back to the cookie would give 200.
    const HttpReply mixed =
        request(*stack, "GET", "/api/ruleset", "", {bearer("flt_" + std::string(64, 'x'))}, admin.jar);
    EXPECT_EQ(mixed.status, 401) << mixed.body;
}

TEST_F(Tokens, WrongExpiredOrOrphanedTokensAre401AndNeverHoldBackAValidOne)
{
    struct Case {
        const char* what;
        std::string token;
    };
    // The empty case sends the word Bearer with nothing after it. The last case sends exactly what
    // the tokens file stores for ci: a server that compared the header with the file without
    // hashing it first would let that through.
    const Case cases[] = {
        {"unknown", "flt_" + std::string(64, 'w')},
        {"expired", old_token},
        {"account gone", gone_token},
        {"empty", ""},
        {"the stored hash", fenceloom::token_hash(ci_token)},
    };
    // The refused tokens, the wrong passwords and the valid token below share this one address, so
    // a delay counted by address would have to show up on the valid token.
    const std::string source = "127.0.0.4";
    for (const Case& c : cases) {
        const HttpReply refused = with_token(*stack, c.token, "GET", "/api/ruleset", nullptr, source);
        EXPECT_EQ(refused.status, 401) << c.what << ": " << refused.body;
        EXPECT_EQ(refused.header("set-cookie"), "") << c.what;
        EXPECT_TRUE(refused.json.contains("error")) << c.what;
    }
    // A token's check is one hash: wrong ones from the same address, and
    // wrong passwords, never make the right one wait.
    for (int i = 0; i < 6; ++i)
        sign_in(*stack, "admin", "wrong " + std::to_string(i), nullptr, source);
    // Six wrong passwords have gone before, one more than the five free tries that the throttle
    // test in web_server_test.cpp counts. A 200 here shows that the password throttle does not
    // reach token requests.
    const HttpReply right_token = with_token(*stack, ci_token, "GET", "/api/ruleset", nullptr, source);
    EXPECT_EQ(right_token.status, 200) << right_token.body;
    // Looks for the 64 letters of the unknown token without its prefix, so a log line that had
    // dropped the prefix would be found as well.
    EXPECT_EQ(web_stderr(*stack).find(std::string(64, 'w')), std::string::npos) << "a token reached the log";
}

// The token a Prometheus server holds: it reads the metrics and the
// ruleset, and cannot replace the firewall.
TEST_F(Tokens, ReadOnlyTokenReadsButCannotApply)
{
    // The text read here is the reference for the end of the test, where it is compared with the
    // ruleset after the refused apply.
    const HttpReply live = with_token(*stack, reader_token, "GET", "/api/ruleset");
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(with_token(*stack, reader_token, "GET", "/metrics").status, 200);
    const HttpReply applied =
        with_token(*stack, reader_token, "POST", "/api/apply", {{"text", ruleset_allowing(2525)}});
    EXPECT_EQ(applied.status, 403) << applied.body;
    EXPECT_EQ(applied.json["error"],
              "The token scrape may only read; changes need a token made without --read-only, or a session.");
    // No apply with id 1 is waiting, and a confirmation that got as far as comparing ids would
    // answer 409. The 403 shows that the read-only check comes first.
    EXPECT_EQ(with_token(*stack, reader_token, "POST", "/api/confirm", {{"id", 1}}).status, 403);
    EXPECT_EQ(with_token(*stack, ci_token, "GET", "/api/ruleset").json["text"], live.json["text"])
        << "the refused apply changed the live ruleset";
}

// Every series present, the way a Prometheus server scrapes them, read by
// Prometheus' own checker; and the numbers add up: each installed apply
// ends once, apart from the attempts.
TEST_F(Tokens, ScrapeWithEverySeriesPassesPromtoolAndAddsUp)
{
    // An unconfirmed apply's deadline, a failed sign-in by each credential.
    with_token(*stack, "flt_" + std::string(64, 'z'), "GET", "/metrics", nullptr, "127.0.0.7");
    // The scrape called `before` is taken after this failed password and the unknown token sent
    // above it, so each of the two failure counters must already stand at 1 or more there.
    HttpReply wrong;
    sign_in(*stack, "admin", "wrong", &wrong, "127.0.0.7");
    // Reads one sample as an integer, or gives -1 if the series is missing. The newline before and
    // the space after the name keep fenceloom_pending from matching the longer
    // fenceloom_pending_deadline_timestamp_seconds. The 2 added to the length skips exactly those
    // two characters: for a name of 17 characters the number starts 19 after the match.
    const auto value = [](const std::string& text, const std::string& series) {
        const std::size_t at = text.find("\n" + series + " ");
        return at == std::string::npos ? -1LL : std::stoll(text.substr(at + series.size() + 2));
    };
    const HttpReply before = with_token(*stack, reader_token, "GET", "/metrics");
    ASSERT_EQ(before.status, 200) << before.body;
    const HttpReply applied =
        with_token(*stack, ci_token, "POST", "/api/apply", {{"text", ruleset_allowing(2626)}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Taken between the apply and its confirmation. This scrape must show the deadline, and it has
    // to agree to the second with the confirm_by that the apply's answer gave.
    const HttpReply pending = with_token(*stack, reader_token, "GET", "/metrics");
    ASSERT_EQ(pending.status, 200) << pending.body;
    EXPECT_EQ(pending.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(value(pending.body, "fenceloom_pending_deadline_timestamp_seconds"),
              applied.json.value("confirm_by", 0LL));
    EXPECT_EQ(
        with_token(*stack, ci_token, "POST", "/api/confirm", {{"id", applied.json.value("id", 0LL)}}).status,
        200);
    const HttpReply after = with_token(*stack, reader_token, "GET", "/metrics");
    ASSERT_EQ(after.status, 200) << after.body;

    for (const std::string series :
         {"fenceloom_build_info{version=\"" FENCELOOM_VERSION "\"}", "process_start_time_seconds",
          "fenceloom_apply_attempts_total{result=\"installed\"}",
          "fenceloom_apply_attempts_total{result=\"refused\"}",
          "fenceloom_applies_ended_total{outcome=\"confirmed\"}",
          "fenceloom_applies_ended_total{outcome=\"rolled_back\"}",
          "fenceloom_applies_ended_total{outcome=\"rollback_failed\"}", "fenceloom_pending",
          "fenceloom_pending_deadline_timestamp_seconds", "fenceloom_last_confirmed_apply_timestamp_seconds",
          "fenceloom_sign_ins_failed_total{credential=\"password\"}",
          "fenceloom_sign_ins_failed_total{credential=\"token\"}",
          "fenceloom_sign_ins_throttled_total{credential=\"password\"}",
          "fenceloom_sign_ins_throttled_total{credential=\"token\"}", "fenceloom_supervisor_up"}) {
        // The deadline is looked up in the scrape taken while the apply waited; the other series
        // are read from the one after the confirmation. A missing series gives -1, which fails the
        // comparison with 0.
        const std::string& text =
            series.starts_with("fenceloom_pending_deadline") ? pending.body : after.body;
        EXPECT_GE(value(text, series), 0) << series << " missing from:\n" << text;
    }
    EXPECT_GE(value(before.body, "fenceloom_sign_ins_failed_total{credential=\"password\"}"), 1);
    EXPECT_GE(value(before.body, "fenceloom_sign_ins_failed_total{credential=\"token\"}"), 1);
    // Other tests of the suite raise the same counters, so only the growth between the two scrapes
    // belongs to this test: one install and one confirmation.
    const auto delta = [&](const std::string& series) {
        return value(after.body, series) - value(before.body, series);
    };
    EXPECT_EQ(delta("fenceloom_apply_attempts_total{result=\"installed\"}"), 1);
    EXPECT_EQ(delta("fenceloom_applies_ended_total{outcome=\"confirmed\"}"), 1);
    EXPECT_EQ(value(pending.body, "fenceloom_pending"), 1);
    EXPECT_EQ(value(after.body, "fenceloom_pending"), 0);
    const long long confirmed_at = value(after.body, "fenceloom_last_confirmed_apply_timestamp_seconds");
    EXPECT_LE(std::abs(confirmed_at - static_cast<long long>(std::time(nullptr))), 60) << "not a timestamp";
    // The ends of installed applies never outnumber the installs.
    long long ended = 0;
    for (const char* outcome : {"confirmed", "rolled_back", "rollback_failed"})
        ended += value(after.body, std::string("fenceloom_applies_ended_total{outcome=\"") + outcome + "\"}");
    EXPECT_LE(ended, value(after.body, "fenceloom_apply_attempts_total{result=\"installed\"}"));

    // Both scrapes go through promtool because the deadline is only looked for in the first of
    // them. The output must be empty as well as the status 0, so a remark that does not make
    // promtool fail still fails the test.
    for (const HttpReply* scrape : {&pending, &after}) {
        write_file(stack->dir.file("scrape.txt"), scrape->body);
        const CommandResult checked =
            run_command("promtool check metrics < " + stack->dir.file("scrape.txt"));
        EXPECT_EQ(checked.status, 0) << checked.output << "\n" << scrape->body;
        EXPECT_EQ(checked.output, "") << scrape->body;
    }
}

// Works without a restart: the first list makes the token valid and the 200 proves it, so the 401
// after the second list can only come from the removal. The suite's tokens scrape, old and left
// are gone afterwards, so tests that need them must stand above this one, as googletest runs tests
// in the order they are declared unless told to shuffle.
TEST_F(Tokens, RemovedTokenStopsWorkingAtOnce)
{
    write_tokens_file(*stack,
                      {token_entry("robot", "ci", ci_token), token_entry("robot", "spare", gone_token)});
    EXPECT_EQ(with_token(*stack, gone_token, "GET", "/api/ruleset", nullptr, "127.0.0.6").status, 200);
    write_tokens_file(*stack, {token_entry("robot", "ci", ci_token)});
    EXPECT_EQ(with_token(*stack, gone_token, "GET", "/api/ruleset", nullptr, "127.0.0.6").status, 401);
    EXPECT_EQ(with_token(*stack, ci_token, "GET", "/api/ruleset", nullptr, "127.0.0.6").status, 200);
}

// A confirmation counts only over a connection accepted after the apply
// was answered. Python's HTTPS client in the namespace holds two
// connections across the apply: one idle, which the apply's answer closes,
// and one busy with a confirmation whose head and first body bytes went
// out before the apply and the rest after it, which is refused as not new.
// The keep-alive timeout is long, so only the apply's answer can close the
// idle one within the wait.
TEST(NewConnection, IdleOlderConnectionIsClosedBusyOneGets409AndANewOne200)
{
    StackOptions options;
    options.web_table = "confirm_seconds = 120\nidle_timeout_seconds = 120\n";
    auto stack = start_stack(options);
    write_tokens_file(*stack, {token_entry("admin", "ci", ci_token)});
    // The arguments are the certificate, the token and the ruleset. The first GET on idle and busy
    // matters, since http.client connects only when a request is sent. The busy request announces
    // 6 + 20 + 1 = 27 body bytes: the opening, the id padded on the left and the closing brace.
    // With id 7 that is 19 spaces and the digit, and JSON allows spaces before a number.
    const std::string script = R"(
import http.client, json, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
headers = {"Authorization": "Bearer " + sys.argv[2], "Content-Type": "application/json"}
def answer(connection):
    got = connection.getresponse()
    return [got.status, json.loads(got.read()), got.getheader("Connection")]
def call(connection, method, path, body=None):
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    return answer(connection)
def connect():
    return http.client.HTTPSConnection("localhost", 1969, context=context, timeout=10)
idle = connect()
busy = connect()
print(json.dumps([call(idle, "GET", "/api/ruleset")[0], call(busy, "GET", "/api/ruleset")[0]]))
# The id is not known yet: spaces before it keep the announced length.
body_start, id_width = b'{"id":', 20
busy.putrequest("POST", "/api/confirm")
for name, value in headers.items():
    busy.putheader(name, value)
busy.putheader("Content-Length", str(len(body_start) + id_width + 1))
busy.endheaders()
busy.send(body_start)
applied = call(connect(), "POST", "/api/apply", {"text": sys.argv[3]})
print(json.dumps([applied[0], applied[2]]))
idle.sock.settimeout(10)
try:
    idle_state = "closed" if idle.sock.recv(1) == b"" else "answered"
except TimeoutError:
    idle_state = "open"
except OSError:
    idle_state = "closed"
print(json.dumps(idle_state))
busy.send(str(applied[1]["id"]).rjust(id_width).encode() + b"}")
print(json.dumps(answer(busy)[:2]))
print(json.dumps(call(connect(), "POST", "/api/confirm", {"id": applied[1]["id"]})[:2]))
)";
    write_file(stack->dir.file("confirm.py"), script);
    // The single quotes hand the ruleset to Python as one argument, with its line breaks and
    // braces untouched by the shell.
    const CommandResult ran =
        in_namespace(*stack, "/usr/bin/python3 " + stack->dir.file("confirm.py") + " " + stack->cert + " " +
                                 ci_token + " '" + ruleset_allowing(2323) + "'");
    ASSERT_EQ(ran.status, 0) << ran.output;
    std::vector<json> lines;
    // Cuts the output at its line feeds; Python's print ends each line with one, which the step to
    // end + 1 relies on. Parsing with exceptions turned off turns a line that is not JSON into a
    // discarded value, so the comparisons below fail with the whole output shown.
    for (std::size_t start = 0, end = 0; start < ran.output.size(); start = end + 1) {
        end = ran.output.find('\n', start);
        lines.push_back(json::parse(ran.output.substr(start, end - start), nullptr, false));
    }
    ASSERT_EQ(lines.size(), 5u) << ran.output;
    EXPECT_EQ(lines[0], json::array({200, 200})) << ran.output;
    EXPECT_EQ(lines[1], json::array({200, "close"})) << "the apply's answer closes its connection";
    EXPECT_EQ(lines[2], "closed") << "an idle connection from before the apply outlived its answer";
    // The connection was accepted before the apply, and that is what counts, although the id and
    // the end of the body arrived after it. The last line then confirms the same id over a fresh
    // connection, so the refusal did not use the apply up.
    EXPECT_EQ(lines[3][0], 409) << "a confirmation over a connection from before the apply: " << ran.output;
    EXPECT_EQ(lines[3][1]["reason"], "new-connection") << ran.output;
    EXPECT_EQ(lines[4][0], 200) << ran.output;
    EXPECT_EQ(lines[4][1]["outcome"], "confirmed") << ran.output;
    EXPECT_EQ(stop_stack(*stack), 0);
}

// With a reload that takes 3 s, the apply is pending while it installs: a
// confirmation then, over the connection from before the apply or over one
// opened during the install, must not count, and must not wait for the
// install to end and then count.
TEST(NewConnection, ConfirmationDuringTheInstallIsRefusedWhateverItsConnection)
{
    StackOptions options;
    options.adjust = [](Settings& settings, const TempDir& dir) {
        settings.commands.reload =
            write_script(dir, "slow-reload", "sleep 3\nexec /usr/sbin/nft -f " + settings.files.conf);
    };
    auto stack = start_stack(options);
    write_tokens_file(*stack, {token_entry("admin", "ci", ci_token)});
    // The apply runs in a thread while the main thread polls over the old connection until the
    // answer shows a pending apply. Then it tries to confirm twice, first over that connection and
    // then over one opened during the install. confirm returns the status, the reason or outcome,
    // and the seconds taken. The last confirmation opens its connection after join, so after the
    // apply was answered.
    const std::string script = R"(
import http.client, json, ssl, sys, threading, time
context = ssl.create_default_context(cafile=sys.argv[1])
headers = {"Authorization": "Bearer " + sys.argv[2], "Content-Type": "application/json"}
def call(connection, method, path, body=None):
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read())
def connect():
    return http.client.HTTPSConnection("localhost", 1969, context=context, timeout=20)
def confirm(connection, id):
    started = time.monotonic()
    try:
        status, body = call(connection, "POST", "/api/confirm", {"id": id})
        return [status, body.get("reason", body.get("outcome")), round(time.monotonic() - started, 1)]
    except (OSError, http.client.HTTPException):
        return "closed"
old = connect()
call(old, "GET", "/api/ruleset")
applied = {}
def apply():
    applied["answer"] = call(connect(), "POST", "/api/apply", {"text": sys.argv[3]})
    applied["at"] = time.monotonic()
worker = threading.Thread(target=apply)
worker.start()
pending = None
while pending is None and worker.is_alive():
    pending = call(old, "GET", "/api/ruleset")[1]["pending"]
print(json.dumps(pending is not None))
id = pending["id"]
print(json.dumps(confirm(old, id)))
during = connect()
print(json.dumps(confirm(during, id)))
print(json.dumps(worker.is_alive()))
worker.join()
print(json.dumps(applied["answer"][0]))
print(json.dumps(confirm(connect(), id)))
)";
    write_file(stack->dir.file("confirm.py"), script);
    const CommandResult ran =
        in_namespace(*stack, "/usr/bin/python3 " + stack->dir.file("confirm.py") + " " + stack->cert + " " +
                                 ci_token + " '" + ruleset_allowing(2324) + "'");
    ASSERT_EQ(ran.status, 0) << ran.output;
    std::vector<json> lines;
    for (std::size_t start = 0, end = 0; start < ran.output.size(); start = end + 1) {
        end = ran.output.find('\n', start);
        lines.push_back(json::parse(ran.output.substr(start, end - start), nullptr, false));
    }
    ASSERT_EQ(lines.size(), 6u) << ran.output;
    ASSERT_EQ(lines[0], true) << "the apply was never seen pending: " << ran.output;
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(lines[i][0], 409) << ran.output;
        EXPECT_EQ(lines[i][1], "new-connection") << ran.output;
    }
    // The script asks after both refusals whether the applying thread still runs. If it does, the
    // apply has not been answered yet, so the refusals cannot have queued behind the install.
    EXPECT_EQ(lines[3], true) << "the refusals waited for the install: " << ran.output;
    EXPECT_EQ(lines[4], 200) << ran.output;
    // The third element is the time the request took. It is copied from the answer into the
    // expected value, so only the status and the outcome are really compared.
    EXPECT_EQ(lines[5], json::array({200, "confirmed", lines[5][2]})) << ran.output;
    EXPECT_EQ(stop_stack(*stack), 0);
}

}  // namespace
}  // namespace fenceloom
