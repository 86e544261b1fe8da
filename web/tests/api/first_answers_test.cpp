// SPDX-License-Identifier: GPL-3.0-or-later
// The answers the page carries to its first two questions, through the
// dispatcher in process.

#include "app_fixture.h"
#include "first_answers.h"
#include "harness.h"
#include "routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>

namespace fenceloom {
namespace {

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What the page's answers block holds, parsed; null when the page holds
// no filled block or more than one.
nlohmann::json carried_answers(const std::string& page)
{
    const std::string open = "<script type=\"application/json\" id=\"first-answers\">";
    const std::size_t start = page.find(open);
    if (start == std::string::npos || page.find(open, start + 1) != std::string::npos)
        return nullptr;
    const std::size_t from = start + open.size();
    const std::size_t end = page.find("</script>", from);
    if (end == std::string::npos)
        return nullptr;
    return nlohmann::json::parse(page.substr(from, end - from), nullptr, false);
}

// The page carries what its first two GETs would be answered, for whoever
// asks: the session's own token and the live text to its owner, the
// refusal (and the host's name) to anyone else, a cleared cookie to an
// expired session. The live text holds markup that would end the block.
TEST(PageAnswers, ThePageCarriesWhatItsFirstTwoQuestionsWouldBeAnswered)
{
    Fixture f;
    const std::string live = "flush ruleset\n# </script><script>alert(1)</script><!-- \\</SCRIPT> \xff\n";
    write_file(f.dir.file("live.nft"), live);
    write_file(f.dir.file("index.html"),
               std::string("<!doctype html>\n<main></main>\n") + first_answers_block + "\n");
    f.app.host = "gate-1";
    std::string expired_token;
    Session expired;
    ASSERT_FALSE(start_session(f.app.sessions, "admin", f.hash, expired_token, expired));
    struct Case {
        const char* who;
        std::string cookie;
        int status;
        const char* sentence;  // of the refusals
        bool clears_cookie;
    };
    const Case cases[] = {
        {"signed in", "__Host-fenceloom=" + f.token_a, 200, "", false},
        {"no cookie", "", 401, "Sign in first: POST /api/session", false},
        {"unknown cookie", "__Host-fenceloom=" + std::string(64, '0'), 401, "Sign in first.", false},
        {"expired", "__Host-fenceloom=" + expired_token, 401, "Your session has expired; sign in again.",
         true},
    };
    const std::time_t before = std::time(nullptr);
    f.app.sessions.idle = std::chrono::seconds(3600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        // Only the last case finds its session past the idle limit.
        if (std::string_view(c.who) == "expired")
            f.app.sessions.idle = std::chrono::seconds(0);
        HttpRequest request;
        request.method = "GET";
        request.path = "/";
        if (!c.cookie.empty())
            request.headers = {{"cookie", c.cookie}};
        request.client_address = "127.0.0.9";
        const HttpAnswer page = dispatch(f.app, request);
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(header_value(page, "Cache-Control"), "no-store");
        EXPECT_EQ(header_value(page, "ETag"), "");
        EXPECT_EQ(count_of(page.body, "</script>"), 1u) << page.body;
        EXPECT_EQ(count_of(page.body, "<!--"), 0u) << page.body;
        const nlohmann::json carried = carried_answers(page.body);
        ASSERT_TRUE(carried.is_object()) << page.body;
        EXPECT_GE(carried["time"].get<long long>(), before);
        EXPECT_LE(carried["time"].get<long long>(), std::time(nullptr));
        const nlohmann::json& session = carried["session"];
        const nlohmann::json& ruleset = carried["ruleset"];
        EXPECT_EQ(session["status"], c.status);
        EXPECT_EQ(ruleset["status"], c.status);
        EXPECT_EQ(session["data"]["host"], "gate-1");
        if (c.status == 200) {
            EXPECT_EQ(session["data"]["user"], "admin");
            EXPECT_EQ(session["data"]["csrf"], f.a.csrf);
            // The byte that is not UTF-8 is carried as the API carries it.
            HttpRequest asked = request;
            asked.path = "/api/ruleset";
            EXPECT_EQ(ruleset["data"], nlohmann::json::parse(dispatch(f.app, asked).body));
            EXPECT_EQ(ruleset["data"]["text"].get<std::string>().substr(0, 40), live.substr(0, 40));
        } else {
            EXPECT_TRUE(session["data"]["error"].get<std::string>().starts_with(c.sentence)) << session;
            EXPECT_FALSE(session["data"].contains("csrf"));
            EXPECT_FALSE(ruleset["data"].contains("text"));
        }
        EXPECT_EQ(header_value(page, "Set-Cookie").starts_with("__Host-fenceloom=;"), c.clears_cookie)
            << header_value(page, "Set-Cookie");
    }
}

// A page that leaves no block for the answers is served as it is, and
// cached like the page's other files.
TEST(PageAnswers, APageWithoutTheBlockIsServedAsItIs)
{
    Fixture f;
    HttpRequest request;
    request.method = "GET";
    request.path = "/index.html";
    request.headers = {{"cookie", "__Host-fenceloom=" + f.token_a}};
    const HttpAnswer page = dispatch(f.app, request);
    EXPECT_EQ(page.body, "<!doctype html>\n");
    EXPECT_EQ(header_value(page, "Cache-Control"), "no-cache");
    EXPECT_NE(header_value(page, "ETag"), "");
}

}  // namespace
}  // namespace fenceloom
