// SPDX-License-Identifier: GPL-3.0-or-later
#include "routes.h"

#include "first_answers.h"
#include "journal.h"
#include "json_io.h"
#include "kernel_api.h"
#include "metrics_api.h"
#include "ruleset_api.h"
#include "session_api.h"
#include "static_files.h"

#include <string>

namespace fenceloom {

namespace {

using A = Access;

// A refused GET /api/session still names the host: the sign-in form shows
// it, so that an admin with a tab per host can tell them apart.
HttpAnswer naming_host(const WebApp& app, HttpAnswer refusal)
{
    nlohmann::json body = nlohmann::json::parse(refusal.body, nullptr, false);
    if (body.is_object()) {
        body["host"] = app.host;
        refusal.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return refusal;
}

// clang-format off
const std::vector<Route> routes = {
    // method    path                         access                 csrf   handler
    {"POST",   "/api/session",                A::anyone,             false, sign_in},
    {"GET",    "/api/session",                A::session_or_bearer,  false, show_session},
    {"DELETE", "/api/session",                A::session_or_bearer,  true,  sign_out},
    {"GET",    "/api/ruleset",                A::session_or_bearer,  false, get_ruleset},
    {"POST",   "/api/apply",                  A::session_or_bearer,  true,  post_apply},
    {"POST",   "/api/confirm",                A::session_or_bearer,  true,  post_confirm},
    {"GET",    "/api/history",                A::session_or_bearer,  false, get_history},
    {"GET",    "/api/history/{id}",           A::session_or_bearer,  false, get_history_entry},
    {"POST",   "/api/history/{id}/restore",   A::session_or_bearer,  true,  post_restore},
    {"GET",    "/api/kernel",                 A::session_or_bearer,  false, get_kernel},
    {"POST",   "/api/kernel/removals",        A::session_or_bearer,  true,  post_kernel_removals},
    {"GET",    "/metrics",                    A::bearer,             false, get_metrics},
    {"GET",    "/",                           A::anyone,             false, get_page},
    {"GET",    "/{file}",                     A::anyone,             false, get_page},
};
// clang-format on

constexpr std::size_t max_id_digits = 15;

bool changes_state(std::string_view method)
{
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// "/a/b/" is {"a", "b", ""}: a trailing slash is a segment of its own.
std::vector<std::string_view> segments_of(std::string_view path)
{
    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    while (true) {
        const std::size_t end = path.find('/');
        segments.push_back(path.substr(0, end));
        if (end == std::string_view::npos)
            return segments;
        path.remove_prefix(end + 1);
    }
}

// True when `path` has the form of `pattern`; `id` takes the {id} segment.
bool path_matches(std::string_view pattern, std::string_view path, long long& id)
{
    if (!path.starts_with('/'))
        return false;
    const std::vector<std::string_view> want = segments_of(pattern);
    const std::vector<std::string_view> got = segments_of(path);
    if (want.size() != got.size())
        return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "{id}") {
            if (got[i].empty() || got[i].size() > max_id_digits ||
                got[i].find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            id = std::stoll(std::string(got[i]));
        } else if (want[i] == "{file}") {
            if (got[i].empty())
                return false;
        } else if (want[i] != got[i]) {
            return false;
        }
    }
    return true;
}

HttpAnswer refusal(bool api, int status, const std::string& sentence)
{
    return api ? error_answer(status, sentence) : text_answer(status, sentence);
}

enum class AccountsState { some, none, unreadable };

AccountsState load_accounts(WebApp& app, std::vector<Account>& accounts)
{
    if (Failure f = current_accounts(app.accounts, accounts_path(app.settings), accounts)) {
        log_warning("the accounts file cannot be used: " + *f);
        return AccountsState::unreadable;
    }
    return accounts.empty() ? AccountsState::none : AccountsState::some;
}

// Failed and throttled sign-ins, by password or by token, for /metrics.
void count_sign_in(WebApp& app, Credential credential, int status)
{
    if (status == 401)
        ++app.sign_ins.failed[static_cast<std::size_t>(credential)];
    else if (status == 429)
        ++app.sign_ins.throttled[static_cast<std::size_t>(credential)];
}

// The challenge a 401 carries (RFC 9110): a token for the routes a program
// may call, the session for those a browser signs in to; a token that was
// presented and refused is named as such (RFC 6750).
std::string challenge(const Route* found, const HttpRequest& request)
{
    const std::string bearer = std::string("Bearer realm=\"fenceloom\"") +
                               (presents_bearer(request) ? ", error=\"invalid_token\"" : "");
    const std::string session = "Session realm=\"fenceloom\", sign-in=\"/api/session\"";
    if (found == nullptr || found->access == Access::anyone)
        return session;
    return found->access == Access::bearer ? bearer : bearer + ", " + session;
}

// With `judged`, stops short of the handler and says there what body the
// request may bring.
HttpAnswer route(WebApp& app, const HttpRequest& request, bool api, const Route*& found,
                 HeadVerdict* judged = nullptr)
{
    std::vector<Account> accounts;
    const AccountsState state = load_accounts(app, accounts);
    if (api && state == AccountsState::unreadable)
        return error_answer(500, "internal error");
    if (api && state == AccountsState::none)
        return error_answer(503, no_account_sentence, {{"setup", true}});

    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    long long id = 0;
    std::string allow;
    for (const Route& row : routes) {
        long long row_id = 0;
        if (!path_matches(row.path, request.path, row_id))
            continue;
        if (allow.find(row.method) == std::string::npos)
            allow += (allow.empty() ? "" : ", ") + std::string(row.method);
        // The first row that fits wins: a literal path stands in the table
        // before a pattern that would take it too.
        if (row.method == method && found == nullptr) {
            found = &row;
            id = row_id;
        }
    }
    if (allow.empty())
        return refusal(api, 404, api ? "There is no such API path." : "Not found.");
    if (found == nullptr) {
        HttpAnswer answer = refusal(api, 405, request.method + " is not allowed here; use " + allow + ".");
        set_header(answer, "Allow", allow);
        return answer;
    }
    // Browsers say where a request comes from; a page of another site may
    // not change anything here, not even whose session this browser holds.
    if (changes_state(method) && header_of(request, "sec-fetch-site") == "cross-site")
        return refusal(api, 403, "Requests from other sites are refused.");
    // A program asking for /metrics gets the sentence, not the setup page.
    if (!api && state == AccountsState::none)
        return found->access == Access::bearer ? text_answer(503, no_account_sentence)
                                               : setup_page(app.settings.paths.htmlpath, request);

    Caller caller;
    if (found->access != Access::anyone) {
        Identified identified = identify_request(app, accounts, request);
        if (!identified.caller) {
            if (presents_bearer(request))
                count_sign_in(app, Credential::token, identified.refusal.status);
            return found->handler == show_session ? naming_host(app, std::move(identified.refusal))
                                                  : identified.refusal;
        }
        caller = std::move(*identified.caller);
        if (found->access == Access::bearer && caller.token_label.empty())
            return error_answer(401, "Send an API token as \"Authorization: Bearer TOKEN\"; a session is not "
                                     "enough here.");
        // Decided by the method alone, like the forgery check: a route
        // added later cannot forget it.
        if (caller.read_only && changes_state(method))
            return error_answer(403, "The token " + caller.token_label +
                                         " may only read; changes need a token made without --read-only, "
                                         "or a session.");
        if (found->csrf && !carries_csrf_token(caller, request))
            return error_answer(403, "The request lacks this session's X-CSRF-Token; reload the page.");
    }
    if (judged != nullptr) {
        judged->body_limit = caller.user.empty() ? unauthenticated_body_bytes : app.web.max_body_bytes;
        return {};
    }
    HttpAnswer answer = found->handler(app, Call{request, accounts, caller, id});
    if (found->handler == sign_in)
        count_sign_in(app, Credential::password, answer.status);
    return answer;
}

}  // namespace

const std::vector<Route>& route_table()
{
    return routes;
}

HttpAnswer dispatch(WebApp& app, const HttpRequest& request)
{
    const bool api = is_api(request.path);
    const Route* found = nullptr;
    HttpAnswer answer = route(app, request, api, found);
    if (api)
        set_header(answer, "Cache-Control", "no-store");
    if (answer.status == 401)
        set_header(answer, "WWW-Authenticate", challenge(found, request));
    return answer;
}

HeadVerdict judge_head(WebApp& app, const HttpRequest& head)
{
    const bool api = is_api(head.path);
    const Route* found = nullptr;
    HeadVerdict verdict;
    HttpAnswer refusal = route(app, head, api, found, &verdict);
    if (verdict.body_limit > 0)
        return verdict;
    if (api)
        set_header(refusal, "Cache-Control", "no-store");
    if (refusal.status == 401)
        set_header(refusal, "WWW-Authenticate", challenge(found, head));
    verdict.answer = std::move(refusal);
    return verdict;
}

}  // namespace fenceloom
