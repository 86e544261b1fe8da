// SPDX-License-Identifier: GPL-3.0-or-later
// JSON in and out of the API: answers with a status and a body, error
// answers with one plain sentence, and request bodies read as one bounded
// object.
#pragma once

#include "http_message.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fenceloom {

HttpAnswer json_answer(int status, const nlohmann::json& body);

// {"error": sentence} plus the fields of `extra`.
HttpAnswer error_answer(int status, const std::string& sentence,
                        nlohmann::json extra = nlohmann::json::object());

// The body as a JSON object, or the 415 or 400 answer that refuses it.
struct JsonBody {
    nlohmann::json object;
    std::optional<HttpAnswer> refusal;
};
JsonBody read_json_body(const HttpRequest& request);
// A body that names a ruleset as the string "text" (an apply, or the
// question of what one would remove): `text` is set, or `refusal` says why
// not.
JsonBody read_ruleset_body(const HttpRequest& request, std::string& text);

bool take_string(const nlohmann::json& body, const char* key, std::string& out);
bool take_id(const nlohmann::json& body, const char* key, long long& out);

}  // namespace fenceloom
