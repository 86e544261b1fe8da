// SPDX-License-Identifier: GPL-3.0-or-later
// docs/openapi.yaml against the real server: its operations are exactly the
// rows of the route table, and the answers the server gives here, one or
// more per operation and status, validate against the schemas it gives.

#include "web_stack.h"

#include "tokens.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>

using nlohmann::json;

namespace fenceloom {
namespace {

// Collects real answers and hands them, with the routes the route table binary prints, to a Python
// checker that holds both against the OpenAPI description. record_answers takes one stack through
// sign-in, apply, confirm, history, listing and sign-out, in an order where later requests need
// the state that earlier ones left. Recorder writes each answer as one line of JSON; the recording
// checks no HTTP status, since judging is the checker's part. At the end the checker is run on
// inputs with a known fault.
constexpr const char* password = "right horse battery";
const std::string token = "flt_" + std::string(64, 'a');
const std::string reader = "flt_" + std::string(64, 'r');

struct Recorder {
    std::ofstream out;

    // Keeps `reply` as the answer of `method` on the route `route`.
    const HttpReply& keep(const std::string& method, const std::string& route, const HttpReply& reply)
    {
        const std::string type = reply.header("content-type");
        // Pages, scripts and metrics are kept as a JSON string, so that each line stays valid
        // JSON. The type must match exactly; one with a charset added would be kept as a string
        // too.
        const json body = type == "application/json" ? reply.json : json(reply.body);
        // An indent of -1 keeps the object on one line, and the replace handler substitutes bytes
        // that are not UTF-8, where the default handler would throw.
        out << json{{"method", method}, {"route", route},           {"status", reply.status},
                    {"type", type},     {"headers", reply.headers}, {"body", body}}
                   .dump(-1, ' ', false, json::error_handler_t::replace)
            << "\n";
        // Hands back its own argument, often a temporary that ends with the calling statement, so
        // callers that need the answer later copy it.
        return reply;
    }
};

// Sends a token and no session. A null body means none, and then no Content-Type is sent; an empty
// object is not null and goes out as {}.
HttpReply as_robot(Stack& stack, const std::string& method, const std::string& path,
                   const json& body = nullptr, const std::string& presented = token)
{
    std::vector<std::string> headers = {"Authorization: Bearer " + presented};
    if (!body.is_null())
        headers.push_back("Content-Type: application/json");
    return request(stack, method, path, body.is_null() ? "" : body.dump(), headers);
}

// Answers for every route with the statuses a client meets in practice.
void record_answers(Stack& stack, Recorder& r)
{
    const std::string none;
    r.keep(
        "POST", "/api/session",
        request(stack, "POST", "/api/session", "{\"user\":\"admin\"}", {"Content-Type: application/json"}));
    r.keep("POST", "/api/session",
           request(stack, "POST", "/api/session", "{}", {"Content-Type: text/plain"}));
    // These name an address of their own, which the sign-in that must succeed below does not use,
    // so that the limit they run into does not catch it.
    for (int i = 0; i < 6; ++i) {
        HttpReply wrong;
        sign_in(stack, "admin", "wrong", &wrong, "127.0.0.9");
        r.keep("POST", "/api/session", wrong);  // 401, then 429
    }
    HttpReply signed_in;
    Client admin = sign_in(stack, "admin", password, &signed_in);
    r.keep("POST", "/api/session", signed_in);
    r.keep("GET", "/api/session", get(admin, "/api/session"));
    r.keep("GET", "/api/session", request(stack, "GET", "/api/session"));

    r.keep("GET", "/api/ruleset", get(admin, "/api/ruleset"));
    r.keep("GET", "/api/ruleset", request(stack, "GET", "/api/ruleset"));
    r.keep("POST", "/api/apply", post(admin, "/api/apply", {{"text", broken_ruleset()}}));
    r.keep("POST", "/api/apply", post(admin, "/api/apply", {{"nothing", 1}}));
    r.keep("POST", "/api/apply",
           request(stack, "POST", "/api/apply", "{}", {"Content-Type: application/json"}));
    // Stays unconfirmed for now, because the next two answers need a pending apply.
    const HttpReply applied = r.keep(
        "POST", "/api/apply", as_robot(stack, "POST", "/api/apply", {{"text", ruleset_allowing(2424)}}));
    const long long id = applied.json.value("id", 0LL);
    r.keep("GET", "/api/ruleset", as_robot(stack, "GET", "/api/ruleset"));  // with the pending apply
    r.keep("POST", "/api/apply", post(admin, "/api/apply", {{"text", first_ruleset}}));  // 409
    r.keep("POST", "/api/confirm", as_robot(stack, "POST", "/api/confirm", {{"id", id}}));
    r.keep("POST", "/api/confirm", post(admin, "/api/confirm", {{"id", id}}));  // no longer pending

    r.keep("GET", "/api/history", get(admin, "/api/history"));
    r.keep("GET", "/api/history", as_robot(stack, "GET", "/api/history?limit=1"));
    // The route is recorded as the template with {id}, not as the path requested, so that answers
    // for different ids count for the same operation.
    r.keep("GET", "/api/history/{id}", get(admin, "/api/history/" + std::to_string(id)));
    r.keep("GET", "/api/history/{id}", get(admin, "/api/history/999"));
    // A restore answers with an id, as an apply does, and is confirmed below so that nothing stays
    // pending.
    const HttpReply restored =
        r.keep("POST", "/api/history/{id}/restore", post(admin, "/api/history/1/restore", json::object()));
    r.keep("POST", "/api/confirm", post(admin, "/api/confirm", {{"id", restored.json.value("id", 0LL)}}));
    r.keep("POST", "/api/history/{id}/restore", post(admin, "/api/history/999/restore", json::object()));

    r.keep("GET", "/api/kernel", get(admin, "/api/kernel"));  // no listing yet
    r.keep("POST", "/api/kernel/removals", post(admin, "/api/kernel/removals", {{"text", first_ruleset}}));
    // The listing step has to come between the two rounds, so that both routes are recorded
    // without a listing and with one.
    EXPECT_EQ(list_kernel(stack).status, 0);
    r.keep("GET", "/api/kernel", get(admin, "/api/kernel"));
    r.keep("POST", "/api/kernel/removals", post(admin, "/api/kernel/removals", {{"text", first_ruleset}}));
    r.keep("POST", "/api/kernel/removals", post(admin, "/api/kernel/removals", {{"texts", 1}}));
    r.keep("GET", "/metrics", as_robot(stack, "GET", "/metrics"));
    r.keep("GET", "/metrics", as_robot(stack, "GET", "/metrics", nullptr, reader));
    r.keep("GET", "/metrics", get(admin, "/metrics"));  // a session is not enough
    // A token of the right form that was never stored.
    r.keep("GET", "/metrics", as_robot(stack, "GET", "/metrics", nullptr, "flt_" + std::string(64, 'x')));
    r.keep("GET", "/api/ruleset", as_robot(stack, "GET", "/api/ruleset", nullptr, reader));
    r.keep("POST", "/api/apply", as_robot(stack, "POST", "/api/apply", {{"text", first_ruleset}}, reader));
    r.keep("DELETE", "/api/session", as_robot(stack, "DELETE", "/api/session", nullptr, reader));
    r.keep("GET", "/", request(stack, "GET", "/"));
    r.keep("GET", "/{file}", request(stack, "GET", "/app.js"));
    r.keep("GET", "/{file}", request(stack, "GET", "/missing.js"));
    // Has to follow the other requests made as admin, since it ends the session they use.
    r.keep("DELETE", "/api/session", del(admin, "/api/session"));
    r.keep("DELETE", "/api/session", del(admin, "/api/session"));  // signed out already
}

TEST(OpenApi, DescribesExactlyTheRouteTableAndTheAnswersGiven)
{
    auto stack = start_stack();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Only the hashes go into the file. The second entry ends in true, which the first leaves at
    // its default; its token is the one recorded as reader.
    ASSERT_EQ(fenceloom::write_tokens(fenceloom::tokens_path(stack->settings),
                                      {{"admin", "docs", 1, 0, fenceloom::token_hash(token)},
                                       {"admin", "scrape", 1, 0, fenceloom::token_hash(reader), true}},
                                      nobody->pw_gid),
              std::nullopt);
    const std::string answers = stack->dir.file("answers.jsonl");
    {
        // The inner scope closes the stream, so all lines are in the file before the checker opens
        // it.
        Recorder recorder{std::ofstream(answers)};
        record_answers(*stack, recorder);
    }
    EXPECT_EQ(stop_stack(*stack), 0);

    const std::string routes = stack->dir.file("routes.txt");
    const CommandResult table = run_command(std::string(FENCELOOM_ROUTE_TABLE_BINARY) + " >" + routes);
    ASSERT_EQ(table.status, 0) << table.output;
    const CommandResult checked = run_command(std::string("/usr/bin/python3 ") + FENCELOOM_OPENAPI_CHECK +
                                              " " + FENCELOOM_OPENAPI + " " + routes + " " + answers);
    EXPECT_EQ(checked.status, 0) << checked.output;
    // A remark printed along with status 0 fails the test too.
    EXPECT_EQ(checked.output, "");

    // The checker itself must catch a route missing from either side and an
    // answer that breaks its schema.
    write_file(stack->dir.file("more-routes.txt"), read_file(routes) + "PUT /api/ruleset\n");
    // Run without an answers file, so only the routes are held against the description.
    const CommandResult extra = run_command(std::string("/usr/bin/python3 ") + FENCELOOM_OPENAPI_CHECK + " " +
                                            FENCELOOM_OPENAPI + " " + stack->dir.file("more-routes.txt"));
    EXPECT_NE(extra.output.find("the route PUT /api/ruleset is not described"), std::string::npos)
        << extra.output;
    write_file(
        stack->dir.file("bad.jsonl"),
        R"({"method":"GET","route":"/api/ruleset","status":200,"type":"application/json","body":{"text":1}})"
        "\n");
    const CommandResult bad =
        run_command(std::string("/usr/bin/python3 ") + FENCELOOM_OPENAPI_CHECK + " " + FENCELOOM_OPENAPI +
                    " " + routes + " " + stack->dir.file("bad.jsonl"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("GET /api/ruleset answered 200"), std::string::npos) << bad.output;
    // The body carries an error sentence, so the empty headers are the fault to find: HTTP
    // requires WWW-Authenticate on a 401.
    write_file(stack->dir.file("no-challenge.jsonl"),
               R"({"method":"GET","route":"/metrics","status":401,"type":"application/json",)"
               R"("headers":{},"body":{"error":"Sign in first."}})"
               "\n");
    const CommandResult unchallenged =
        run_command(std::string("/usr/bin/python3 ") + FENCELOOM_OPENAPI_CHECK + " " + FENCELOOM_OPENAPI +
                    " " + routes + " " + stack->dir.file("no-challenge.jsonl"));
    EXPECT_NE(unchallenged.output.find("GET /metrics answered 401: the header WWW-Authenticate is missing"),
              std::string::npos)
        << unchallenged.output;
}

}  // namespace
}  // namespace fenceloom
