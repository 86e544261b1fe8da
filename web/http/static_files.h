// SPDX-License-Identifier: GPL-3.0-or-later
// The page's files, served only from htmlpath itself: plain names, no
// subdirectories, no hidden files, no links out.
#pragma once

#include "http_message.h"

#include <functional>
#include <optional>
#include <string>

namespace fenceloom {

inline constexpr const char* no_account_sentence =
    "No account exists yet. As root on this host run: fenceloom-user add NAME";

// index.html's answer with something added, in place of the file's own;
// nothing to serve the file as it is.
using PageFill = std::function<std::optional<HttpAnswer>(const HttpAnswer& page)>;

// GET / and GET /NAME from `htmlpath`. A filled index.html is never cached.
HttpAnswer page_file(const std::string& htmlpath, const HttpRequest& request,
                     const PageFill& fill_index = {});

// What every page path shows while no account exists: the set-up page, as
// 503, or a sentence when even that is missing. The style sheet is still
// served, since the set-up page uses it.
HttpAnswer setup_page(const std::string& htmlpath, const HttpRequest& request);

// A plain-text answer for paths outside /api/.
HttpAnswer text_answer(int status, const std::string& sentence);

}  // namespace fenceloom
