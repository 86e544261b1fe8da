// SPDX-License-Identifier: GPL-3.0-or-later
// Who is asking, and proof that they mean it: sign-in with the throttle,
// the session cookie, the CSRF token, and bearer tokens for automation.
#pragma once

#include "call.h"
#include "web_app.h"

#include <optional>

namespace fenceloom {

struct Identified {
    std::optional<Caller> caller;
    HttpAnswer refusal;  // the 401 when there is no caller
};

// The caller of `request`, from its bearer token or its session cookie.
Identified identify(WebApp& app, const std::vector<Account>& accounts, const HttpRequest& request);

// A session's state-changing request must carry that session's CSRF token;
// a bearer request involves no cookie, so nothing can forge it.
bool carries_csrf_token(const Caller& caller, const HttpRequest& request);

// POST /api/session, GET /api/session and DELETE /api/session.
HttpAnswer sign_in(WebApp& app, const Call& call);
HttpAnswer show_session(WebApp& app, const Call& call);
HttpAnswer sign_out(WebApp& app, const Call& call);

// The name the session answers show, so that an admin with several hosts
// open sees which one a page belongs to.
std::string host_name();

}  // namespace fenceloom
