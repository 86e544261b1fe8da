// SPDX-License-Identifier: GPL-3.0-or-later
// A request as the handlers see it and the answer they give: plain values,
// so that no handler depends on the HTTP library, and a test can build
// either by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenceloom {

struct HttpRequest {
    std::string method;
    std::string path;                                          // as sent, percent-encoding included
    std::string query;                                         // what follows '?', "" when nothing does
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string client_address;
    // When the request's TCP connection was accepted: a confirmation must
    // come over a connection younger than the apply it confirms.
    std::chrono::steady_clock::time_point accepted;
};

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Closes the connection after this answer.
    bool close = false;
    // Closes every idle connection accepted before this answer, so that a
    // client's next request has to come over a new one.
    bool close_older = false;
    // Run once the whole answer has been written to the connection; not
    // when the write fails.
    std::function<void()> written;
};

// What a request's head allows before its body is read: the body bytes it
// may bring, or an answer that ends it unread.
struct HeadVerdict {
    std::size_t body_limit = 0;
    std::optional<HttpAnswer> answer;
};

// The JSON API's paths, whose answers are JSON and never cached; every
// other path is the page's.
bool is_api(std::string_view path);

// The first header named `lower_name`; "" when there is none.
std::string_view header_of(const HttpRequest& request, std::string_view lower_name);

void set_header(HttpAnswer& answer, std::string name, std::string value);

// The value of `name` in the query string, percent-decoded; nothing when
// the name is absent or its value is not validly encoded.
std::optional<std::string> query_param(const HttpRequest& request, std::string_view name);

}  // namespace fenceloom
