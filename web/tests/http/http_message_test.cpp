// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fenceloom {

namespace {

// The first parameter with exactly the asked name wins, and its value is decoded: "a+b%2Fc"
// becomes "a b/c", and hex digits may be of either case.
TEST(HttpMessage, QueryParametersAreFoundByWholeNameAndDecoded)
{
    struct Case {
        const char* query;
        const char* name;
        // Empty when the parameter is absent, which differs from an empty string: "user" and
        // "user=" both count as present.
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"user=bob", "user", "bob"},
        {"outcome=confirmed&user=bob", "user", "bob"},
        {"user=bob&user=amy", "user", "bob"},
        {"user", "user", ""},
        {"user=", "user", ""},
        {"user=a+b%2Fc", "user", "a b/c"},
        {"user=%E2%82%ac", "user", "\xe2\x82\xac"},
        {"username=bob", "user", std::nullopt},
        {"xuser=bob&use=amy", "user", std::nullopt},
        {"", "user", std::nullopt},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.query = c.query;
        EXPECT_EQ(query_param(request, c.name), c.value) << c.query;
    }
}

// The prefix must be followed by a slash or by the end of the path, so "/apix" is a page. Case
// matters too.
TEST(HttpMessage, OnlyApiPathsAreTheApis)
{
    for (const char* api : {"/api", "/api/", "/api/ruleset", "/api/history/3"})
        EXPECT_TRUE(is_api(api)) << api;
    for (const char* page : {"/", "/apix", "/app.js", "/API/ruleset", "/x/api/ruleset", ""})
        EXPECT_FALSE(is_api(page)) << page;
}

// The later value replaces the earlier one in place, so Content-Type stays first.
TEST(HttpMessage, SettingAHeaderTwiceKeepsOneWithTheLaterValue)
{
    HttpAnswer answer;
    set_header(answer, "Content-Type", "text/plain");
    set_header(answer, "Cache-Control", "no-store");
    set_header(answer, "Content-Type", "application/json");
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));

    HttpRequest request;
    // Filled directly, past set_header, to get a repeated name. The lookup takes the first, and a
    // missing header reads as an empty string.
    request.headers = {{"x-one", "1"}, {"x-one", "2"}};
    EXPECT_EQ(header_of(request, "x-one"), "1");
    EXPECT_EQ(header_of(request, "x-two"), "");
}

}  // namespace

}  // namespace fenceloom
