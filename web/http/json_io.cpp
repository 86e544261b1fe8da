// SPDX-License-Identifier: GPL-3.0-or-later
#include "json_io.h"

#include <algorithm>
#include <cctype>

namespace fenceloom {

namespace {

using nlohmann::json;

// Deep enough for every body the API takes; a body of nested brackets
// would otherwise cost a stack frame per level.
constexpr int max_json_depth = 8;

// Thrown out of the parse callback to end the parse at once; returning false there would only
// discard the value and read on. It is no json::exception, so it needs a catch of its own.
struct TooDeep {};

bool parse_object(const std::string& text, json& body)
{
    try {
        body = json::parse(text, [](int depth, json::parse_event_t, json&) {
            // The outermost value is at depth 0, so depth 8 still passes and depth 9 throws.
            if (depth > max_json_depth)
                throw TooDeep{};
            return true;
        });
    } catch (const json::exception&) {
        return false;
    } catch (const TooDeep&) {
        return false;
    }
    // Valid JSON that is an array or a bare value is refused too, though `body` then holds it.
    return body.is_object();
}

bool sent_as_json(const HttpRequest& request)
{
    std::string type(header_of(request, "content-type"));
    // Parameters are dropped, so "Application/JSON; charset=utf-8" passes; without a semicolon,
    // find gives npos and the whole value stays.
    type = type.substr(0, type.find(';'));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    return type == "application/json";
}

}  // namespace

HttpAnswer json_answer(int status, const json& body)
{
    HttpAnswer answer;
    answer.status = status;
    // Text from files or from nft may hold bytes that are not UTF-8; they
    // are replaced rather than failing the answer.
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    set_header(answer, "Content-Type", "application/json");
    return answer;
}

HttpAnswer error_answer(int status, const std::string& sentence, json extra)
{
    // The sentence replaces an "error" field already in `extra`.
    extra["error"] = sentence;
    return json_answer(status, extra);
}

JsonBody read_json_body(const HttpRequest& request)
{
    JsonBody read;
    // The type is checked first, so a body sent as anything else is never parsed. Callers must
    // look at `refusal` before using `object`.
    if (!sent_as_json(request))
        read.refusal = error_answer(415, "Send the request body as application/json.");
    else if (!parse_object(request.body, read.object))
        read.refusal = error_answer(400, "The request body is not a JSON object.");
    return read;
}

JsonBody read_ruleset_body(const HttpRequest& request, std::string& text)
{
    JsonBody body = read_json_body(request);
    // An earlier refusal is kept as it is, and `text` is set only when there is none.
    if (!body.refusal && !take_string(body.object, "text", text))
        body.refusal = error_answer(400, "Give the ruleset as the string \"text\".");
    return body;
}

bool take_string(const json& body, const char* key, std::string& out)
{
    const auto found = body.find(key);
    // A missing key and a value of another type, null included, both give false and leave `out`
    // untouched.
    if (found == body.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

bool take_id(const json& body, const char* key, long long& out)
{
    const auto found = body.find(key);
    // A number written 7 is taken; 7.0 and "7" are not.
    if (found == body.end() || !found->is_number_integer())
        return false;
    out = found->get<long long>();
    return true;
}

}  // namespace fenceloom
