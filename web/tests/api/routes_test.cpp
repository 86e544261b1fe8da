// SPDX-License-Identifier: GPL-3.0-or-later
// The route table through the dispatcher, in process: every route's access
// rule, its refusals and its challenges.

#include "app_fixture.h"
#include "harness.h"
#include "password.h"
#include "routes.h"
#include "tokens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace fenceloom {
namespace {

bool changes_state(std::string_view method)
{
    return method != "GET" && method != "HEAD";
}

bool under_api(std::string_view path)
{
    return path.starts_with("/api/");
}

TEST(RouteTable, EveryRouteEnforcesItsAccessRule)
{
    Fixture f;
    const auto& table = route_table();
    ASSERT_FALSE(table.empty());
    for (const Route& route : table) {
        f.new_sessions();
        const std::string cookie_a = "__Host-fenceloom=" + f.token_a;
        const std::string what = std::string(route.method) + " " + std::string(route.path);
        SCOPED_TRACE(what);
        const bool sign_in = route.method == "POST" && route.path == "/api/session";
        // /metrics is for a monitoring system's token, never a browser's session.
        const bool bearer_only = route.path == "/metrics";
        const bool guarded = (under_api(route.path) && !sign_in) || bearer_only;

        // The expectations come from the method and the path, not from the
        // row's own flags: a row that forgot its guard must fail here.
        const HttpAnswer none = f.call(route, {});
        if (guarded)
            EXPECT_EQ(none.status, 401) << none.body;
        else
            EXPECT_NE(none.status, 401) << none.body;

        if (!changes_state(route.method)) {
            const HttpAnswer read = f.call(route, {{"cookie", cookie_a}});
            if (bearer_only) {
                EXPECT_EQ(read.status, 401) << read.body;
                continue;
            }
            EXPECT_NE(read.status, 401) << read.body;
            EXPECT_NE(read.status, 403) << read.body;
            continue;
        }
        const HttpAnswer cross_site = f.call(
            route, {{"cookie", cookie_a}, {"x-csrf-token", f.a.csrf}, {"sec-fetch-site", "cross-site"}});
        EXPECT_EQ(cross_site.status, 403) << cross_site.body;
        if (!guarded)
            continue;
        const HttpAnswer no_token = f.call(route, {{"cookie", cookie_a}});
        EXPECT_EQ(no_token.status, 403) << no_token.body;
        const HttpAnswer other_token = f.call(route, {{"cookie", cookie_a}, {"x-csrf-token", f.b.csrf}});
        EXPECT_EQ(other_token.status, 403) << "another session's token was taken: " << other_token.body;
        const HttpAnswer no_cookie = f.call(route, {{"x-csrf-token", f.a.csrf}});
        EXPECT_EQ(no_cookie.status, 401) << no_cookie.body;
        // The control: with its own token the same request gets past the
        // guard (to the handler, which may still refuse the empty body).
        const HttpAnswer own_token = f.call(route, {{"cookie", cookie_a}, {"x-csrf-token", f.a.csrf}});
        EXPECT_NE(own_token.status, 401) << own_token.body;
        EXPECT_NE(own_token.status, 403) << own_token.body;
    }
}

// A read-only token (what a monitoring system holds) reads every guarded
// route that changes nothing and is refused, with a sentence, on every one
// that changes state; a full token gets past the guard on all of them.
// The expectations come from the method, not from the row.
TEST(RouteTable, ReadOnlyTokenReadsAndChangesNothing)
{
    Fixture f;
    const std::string full = "flt_" + std::string(64, 'f');
    const std::string reader = "flt_" + std::string(64, 'r');
    ASSERT_EQ(write_tokens(tokens_path(f.app.settings),
                           {Token{"admin", "deploy", 1, 0, token_hash(full)},
                            Token{"admin", "scrape", 1, 0, token_hash(reader), true}},
                           getgid()),
              std::nullopt);
    int reads = 0;
    int refusals = 0;
    for (const Route& route : route_table()) {
        const bool sign_in = route.method == "POST" && route.path == "/api/session";
        if ((!under_api(route.path) && route.path != "/metrics") || sign_in)
            continue;
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        const HttpAnswer as_full = f.call(route, {{"authorization", "Bearer " + full}});
        EXPECT_NE(as_full.status, 401) << as_full.body;
        EXPECT_NE(as_full.status, 403) << as_full.body;
        const HttpAnswer as_reader = f.call(route, {{"authorization", "Bearer " + reader}});
        if (changes_state(route.method)) {
            ++refusals;
            EXPECT_EQ(as_reader.status, 403) << as_reader.body;
            EXPECT_NE(as_reader.body.find("may only read"), std::string::npos) << as_reader.body;
        } else {
            ++reads;
            EXPECT_NE(as_reader.status, 401) << as_reader.body;
            EXPECT_NE(as_reader.status, 403) << as_reader.body;
        }
    }
    // The table has routes of both kinds, or the loop proved nothing.
    EXPECT_GE(reads, 5);
    EXPECT_GE(refusals, 4);
}

// Before the first account no token can be valid: a scraper is told so in
// plain text, where a browser gets the setup page.
TEST(RouteTable, MetricsWithoutAnAccountIsPlainText503)
{
    Fixture f;
    write_file(f.dir.file("setup.html"), "<!doctype html>\n");
    ASSERT_FALSE(write_accounts(accounts_path(f.app.settings), {}, getgid()));
    for (const Route& route : route_table()) {
        if (route.path != "/metrics" && route.path != "/")
            continue;
        const HttpAnswer answer = f.call(route, {{"authorization", "Bearer flt_" + std::string(64, 'f')}});
        EXPECT_EQ(answer.status, 503) << route.path;
        EXPECT_EQ(header_value(answer, "Content-Type").starts_with("text/plain"), route.path == "/metrics")
            << route.path << ": " << header_value(answer, "Content-Type");
        EXPECT_NE(answer.body.find(route.path == "/metrics" ? "fenceloom-user add" : "<!doctype html>"),
                  std::string::npos)
            << answer.body;
    }
}

// Every 401 names a scheme in WWW-Authenticate and says in its sentence
// what to send: a token for the routes a program may call, the session for
// those a browser may call too; a refused token is named as invalid.
TEST(RouteTable, EveryUnauthorizedAnswerCarriesAChallenge)
{
    Fixture f;
    int address = 0;
    for (const Route& route : route_table()) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        const HttpAnswer none = f.call(route, {});
        // Each wrong token from an address of its own, below the throttle.
        const HttpAnswer wrong = f.call(route, {{"authorization", "Bearer flt_" + std::string(64, 'w')}},
                                        "127.0.1." + std::to_string(++address));
        if (none.status != 401)
            continue;
        const std::string challenge = header_value(none, "WWW-Authenticate");
        EXPECT_TRUE(challenge.starts_with("Bearer realm=\"fenceloom\"")) << challenge;
        EXPECT_EQ(challenge.find("Session") != std::string::npos, route.path != "/metrics") << challenge;
        EXPECT_NE(none.body.find("Authorization: Bearer TOKEN"), std::string::npos) << none.body;
        ASSERT_EQ(wrong.status, 401) << wrong.body;
        EXPECT_NE(header_value(wrong, "WWW-Authenticate").find("error=\"invalid_token\""), std::string::npos)
            << header_value(wrong, "WWW-Authenticate");
    }
    // A wrong password at sign-in is refused under the session's scheme.
    HttpRequest sign_in;
    sign_in.method = "POST";
    sign_in.path = "/api/session";
    sign_in.headers = {{"content-type", "application/json"}};
    sign_in.body = R"({"user": "admin", "password": "wrong horse battery"})";
    sign_in.client_address = "127.0.0.10";
    const HttpAnswer refused = dispatch(f.app, sign_in);
    ASSERT_EQ(refused.status, 401) << refused.body;
    EXPECT_TRUE(header_value(refused, "WWW-Authenticate").starts_with("Session realm=\"fenceloom\""))
        << header_value(refused, "WWW-Authenticate");
}

TEST(RouteTable, PathsMatchOnlyTheirExactShape)
{
    Fixture f;
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/history/", 404},
        {"GET", "/api/history/12x", 404},
        {"GET", "/api/history//restore", 404},
        {"GET", "/api/history/1234567890123456", 404},
        {"GET", "/api/history/1/restore", 405},
        {"PUT", "/api/ruleset", 405},
        {"GET", "/api/apply", 405},
        {"GET", "/api", 404},
        {"GET", "/sub/index.html", 404},
        {"POST", "/index.html", 405},
        {"HEAD", "/index.html", 200},
        {"GET", "/", 200},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        request.headers = {{"cookie", "__Host-fenceloom=" + f.token_a}};
        const HttpAnswer answer = dispatch(f.app, request);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    }
}

// The sign-in form names the host before anyone has signed in, from the
// refusal of GET /api/session, whoever is refused.
TEST(RouteTable, ARefusedSessionQueryNamesTheHost)
{
    Fixture f;
    f.app.host = "gate-1";
    const std::vector<std::vector<std::pair<std::string, std::string>>> callers = {
        {},
        {{"cookie", "__Host-fenceloom=not-a-session"}},
        {{"authorization", "Bearer " + std::string(43, 'x')}},
    };
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/session";
    request.client_address = "127.0.0.9";
    for (const auto& headers : callers) {
        request.headers = headers;
        const HttpAnswer answer = dispatch(f.app, request);
        EXPECT_EQ(answer.status, 401) << answer.body;
        const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
        EXPECT_EQ(body.value("host", ""), "gate-1") << answer.body;
    }
}

}  // namespace
}  // namespace fenceloom
