// SPDX-License-Identifier: GPL-3.0-or-later
// The page's files, served only from htmlpath itself: plain names, no
// subdirectories, no hidden files, no links out.
#pragma once

#include "call.h"
#include "web_app.h"

namespace fenceloom {

inline constexpr const char* no_account_sentence =
    "No account exists yet. As root on this host run: fenceloom-user add NAME";

// GET / and GET /NAME.
HttpAnswer page_file(WebApp& app, const Call& call);

// What every page path shows while no account exists: the set-up page, as
// 503, or a sentence when even that is missing. The style sheet is still
// served, since the set-up page uses it.
HttpAnswer setup_page(const WebApp& app, const HttpRequest& request);

// A plain-text answer for paths outside /api/.
HttpAnswer text_answer(int status, const std::string& sentence);

}  // namespace fenceloom
