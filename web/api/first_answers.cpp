// SPDX-License-Identifier: GPL-3.0-or-later
#include "first_answers.h"

#include "routes.h"
#include "static_files.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <string_view>

namespace fenceloom {

namespace {

using nlohmann::json;

// Asked as the page's own script would ask it: with the browser's cookies
// and nothing else it sent for the page.
json answer_of(WebApp& app, const HttpRequest& page_request, const char* path, HttpAnswer& page)
{
    HttpRequest asked;
    asked.method = "GET";
    asked.path = path;
    const std::string_view cookies = header_of(page_request, "cookie");
    if (!cookies.empty())
        asked.headers.emplace_back("cookie", std::string(cookies));
    asked.client_address = page_request.client_address;
    asked.accepted = page_request.accepted;
    HttpAnswer answer = dispatch(app, asked);
    for (auto& [name, value] : answer.headers)
        if (name == "Set-Cookie")
            page.headers.emplace_back(name, std::move(value));
    json data = json::parse(answer.body, nullptr, false);
    if (data.is_discarded())
        data = nullptr;
    return {{"status", answer.status}, {"data", std::move(data)}};
}

// Every '<' written as its JSON escape: nothing in the block can then end
// it, or open a comment, however the ruleset's text reads.
std::string block_text(const json& answers)
{
    const std::string text = answers.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            escaped += "\\u003c";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

std::optional<HttpAnswer> with_first_answers(WebApp& app, const HttpRequest& request, const HttpAnswer& page)
{
    const std::string_view block = first_answers_block;
    const std::size_t at = page.body.find(block);
    if (at == std::string::npos)
        return std::nullopt;
    HttpAnswer filled = page;
    json answers = {{"time", static_cast<long long>(std::time(nullptr))}};
    answers["session"] = answer_of(app, request, "/api/session", filled);
    answers["ruleset"] = answer_of(app, request, "/api/ruleset", filled);
    const std::size_t end = block.find("</script>");
    filled.body.insert(at + end, block_text(answers));
    // The page now holds this session's CSRF token and the live ruleset.
    set_header(filled, "Cache-Control", "no-store");
    return filled;
}

HttpAnswer get_page(WebApp& app, const Call& call)
{
    return page_file(app.settings.paths.htmlpath, call.request,
                     [&](const HttpAnswer& page) { return with_first_answers(app, call.request, page); });
}

}  // namespace fenceloom
