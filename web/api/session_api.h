// SPDX-License-Identifier: GPL-3.0-or-later
// Who is asking, as HTTP carries it: the bearer header and the session
// cookie taken out of a request and the refusals that answer them, proof
// that a session's request means it (the CSRF token), and sign-in with the
// throttle and the device cookie.
#pragma once

#include "call.h"
#include "web_app.h"

#include <optional>
#include <string>
#include <vector>

namespace fenceloom {

struct Identified {
    std::optional<Caller> caller;
    HttpAnswer refusal;  // the 401 (or 500) when there is no caller
};

// The caller of `request`, from its bearer token or its session cookie.
Identified identify_request(WebApp& app, const std::vector<Account>& accounts, const HttpRequest& request);

// True when `request` presented a bearer token, whatever came of it.
bool presents_bearer(const HttpRequest& request);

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
