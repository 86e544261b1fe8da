// SPDX-License-Identifier: GPL-3.0-or-later
// The page arrives holding the answers to its first two questions (who is
// signed in, what is live), so that it draws the editor without asking the
// server again. They stand in an empty JSON block the page leaves for them:
// data the browser never runs, so the page still runs no code of its own.
#pragma once

#include "call.h"
#include "web_app.h"

#include <optional>
#include <string>

namespace fenceloom {

inline constexpr const char* first_answers_block =
    "<script type=\"application/json\" id=\"first-answers\"></script>";

// `page` with the block filled in: what GET /api/session and GET
// /api/ruleset would answer `request`'s cookies now, and the server's time.
// The cookies those answers set (a cleared session) are set by the page's.
// Nothing when `page` leaves no block.
std::optional<HttpAnswer> with_first_answers(WebApp& app, const HttpRequest& request, const HttpAnswer& page);

// GET / and GET /NAME: the page's files, index.html with its first answers.
HttpAnswer get_page(WebApp& app, const Call& call);

}  // namespace fenceloom
