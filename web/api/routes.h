// SPDX-License-Identifier: GPL-3.0-or-later
// Every route of the web server in one table: method, path, who may call
// it, whether it needs the session's CSRF token, and its handler. The
// access rule of each endpoint stands in its row and nowhere else.
#pragma once

#include "call.h"
#include "web_app.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace fenceloom {

enum class Access {
    anyone,
    session_or_bearer,  // the session cookie, or a bearer token
    bearer,             // a bearer token only: for programs, never a browser
};

using Handler = HttpAnswer (*)(WebApp& app, const Call& call);

struct Route {
    std::string_view method;
    // Literal segments, "{id}" for a decimal number, "{file}" for any one
    // segment.
    std::string_view path;
    Access access;
    bool csrf;
    Handler handler;
};

const std::vector<Route>& route_table();

// Answers `request` through the table. HEAD is answered as GET; the server
// leaves out the body.
HttpAnswer dispatch(WebApp& app, const HttpRequest& request);

// A request before sign-in may bring a sign-in's body and no more.
inline constexpr std::size_t unauthenticated_body_bytes = 8192;

// Judges `head` (a request without its body) as dispatch would up to the
// handler: the refusal it would get, or the body it may bring, the full
// max_body_bytes only for a caller who is signed in or holds a token.
HeadVerdict judge_head(WebApp& app, const HttpRequest& head);

}  // namespace fenceloom
