// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_message.h"

#include "hex.h"

namespace fenceloom {

bool is_api(std::string_view path)
{
    // The slash in the prefix keeps a path such as "/apix" out.
    return path == "/api" || path.starts_with("/api/");
}

// The view points into `request` and must not outlive it; names are compared byte for byte, so
// `lower_name` must be in lower case.
std::string_view header_of(const HttpRequest& request, std::string_view lower_name)
{
    for (const auto& [name, value] : request.headers)
        if (name == lower_name)
            return value;
    return {};
}

// Replaces the first header spelled exactly like `name`, case included, so a field meant to occur
// twice cannot be added through here.
void set_header(HttpAnswer& answer, std::string name, std::string value)
{
    for (auto& [existing, old] : answer.headers) {
        if (existing == name) {
            old = std::move(value);
            return;
        }
    }
    answer.headers.emplace_back(std::move(name), std::move(value));
}

namespace {

std::optional<std::string> percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            // An escape needs two characters after the percent sign: "%4" is refused, while "%41"
            // gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> query_param(const HttpRequest& request, std::string_view name)
{
    std::string_view rest = request.query;
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        const std::string_view part = rest.substr(0, end);
        const std::size_t equals = part.find('=');
        // The name is compared undecoded and the first match decides, even when its value turns
        // out badly encoded. In "a&b=1", "a" yields an empty string, not nothing.
        if (part.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string()
                                                    : percent_decoded(part.substr(equals + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace fenceloom
