// SPDX-License-Identifier: GPL-3.0-or-later
#include "json_io.h"

#include <gtest/gtest.h>

#include <string>

namespace fenceloom {

namespace {

using nlohmann::json;

// Builds a POST request. An empty type leaves the header out altogether, so that row tests a
// missing Content-Type and not an empty one. The header name is written in lower case.
HttpRequest sent(const std::string& type, const std::string& body)
{
    HttpRequest request;
    request.method = "POST";
    if (!type.empty())
        request.headers.emplace_back("content-type", type);
    request.body = body;
    return request;
}

// A wrong or missing media type gives 415, anything wrong with the body itself 400. The media type
// is compared without regard to case or parameters, but as a whole, so "application/jsonx" is
// refused.
TEST(JsonIo, BodiesAreTakenOnlyAsJsonObjectsOfModestDepth)
{
    struct Case {
        const char* type;
        std::string body;
        int refused;  // 0 when taken
    };
    // The third row nests four levels and is taken. The row of 100 bare brackets would be refused
    // as an array anyway; the last row wraps 50 in an object, 51 levels in all, so only its depth
    // can be the reason.
    const Case cases[] = {
        {"application/json", "{}", 0},
        {"Application/JSON; charset=utf-8", R"({"a": 1})", 0},
        {"application/json ; charset=utf-8", R"({"a": {"b": {"c": [1]}}})", 0},
        {"text/plain", "{}", 415},
        {"", "{}", 415},
        {"application/jsonx", "{}", 415},
        {"application/json", "[1]", 400},
        {"application/json", "\"text\"", 400},
        {"application/json", "{", 400},
        {"application/json", "", 400},
        {"application/json", std::string(100, '[') + std::string(100, ']'), 400},
        {"application/json", R"({"a":)" + std::string(50, '[') + std::string(50, ']') + "}", 400},
    };
    for (const Case& c : cases) {
        const JsonBody read = read_json_body(sent(c.type, c.body));
        if (c.refused == 0) {
            EXPECT_FALSE(read.refusal) << c.type << " " << c.body;
            EXPECT_TRUE(read.object.is_object()) << c.body;
        } else {
            // ASSERT and not EXPECT, because the next lines dereference the refusal.
            ASSERT_TRUE(read.refusal) << c.type << " " << c.body;
            EXPECT_EQ(read.refusal->status, c.refused) << c.type << " " << c.body;
            EXPECT_TRUE(json::parse(read.refusal->body).contains("error")) << read.refusal->body;
        }
    }
}

// A missing text, a number, null and an array all get the same message, so no other type is
// converted to a string.
TEST(JsonIo, ARulesetBodyNeedsTextAsAString)
{
    for (const char* body : {R"({})", R"({"text": 5})", R"({"text": null})", R"({"text": ["a"]})"}) {
        std::string text = "untouched";
        const JsonBody read = read_ruleset_body(sent("application/json", body), text);
        ASSERT_TRUE(read.refusal) << body;
        EXPECT_EQ(read.refusal->status, 400) << body;
        EXPECT_EQ(json::parse(read.refusal->body)["error"], "Give the ruleset as the string \"text\".");
    }
    std::string text;
    EXPECT_FALSE(
        read_ruleset_body(sent("application/json", R"({"text": "table inet t {}\n"})"), text).refusal);
    EXPECT_EQ(text, "table inet t {}\n");
}

TEST(JsonIo, TakeIdAcceptsOnlyIntegersAndTakeStringOnlyStrings)
{
    // The big number is 2^53 + 1, which a double cannot hold; a detour through one would give
    // 9007199254740992.
    const json body = json::parse(R"({"id": 7, "half": 1.5, "quoted": "7", "big": 9007199254740993,
                                     "name": "x", "none": null})");
    long long id = -1;
    EXPECT_TRUE(take_id(body, "id", id));
    EXPECT_EQ(id, 7);
    EXPECT_TRUE(take_id(body, "big", id));
    EXPECT_EQ(id, 9007199254740993LL);
    for (const char* key : {"half", "quoted", "none", "missing"})
        EXPECT_FALSE(take_id(body, key, id)) << key;
    std::string name;
    EXPECT_TRUE(take_string(body, "name", name));
    EXPECT_EQ(name, "x");
    for (const char* key : {"id", "none", "missing"})
        EXPECT_FALSE(take_string(body, key, name)) << key;
}

TEST(JsonIo, AnswersCarryBytesThatAreNotUtf8AsReplacements)
{
    // The byte 0xff never occurs in UTF-8, and the JSON library's default is to throw when it
    // writes such a string. Command output can hold any bytes, so the answer must carry U+FFFD,
    // the bytes ef bf bd, in its place.
    const HttpAnswer answer = json_answer(200, {{"output", std::string("nft said \xff\n")}});
    EXPECT_EQ(answer.status, 200);
    const json back = json::parse(answer.body);
    EXPECT_EQ(back["output"], "nft said \xef\xbf\xbd\n");
    // The extra fields end up beside "error" at the top level, not nested under a key of their
    // own.
    const HttpAnswer error = error_answer(409, "busy", {{"id", 3}});
    EXPECT_EQ(json::parse(error.body), (json{{"error", "busy"}, {"id", 3}}));
}

}  // namespace

}  // namespace fenceloom
