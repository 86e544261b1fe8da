// SPDX-License-Identifier: GPL-3.0-or-later
#include "session_api.h"

#include "client_address.h"
#include "file_crypto.h"
#include "hex.h"
#include "journal.h"
#include "json_io.h"
#include "password.h"
#include "tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <string_view>

namespace fenceloom {

namespace {

using nlohmann::json;

constexpr std::string_view cookie_name = "__Host-fenceloom";
// A browser that signed in to an account keeps this for half a year: its
// sign-ins to that account are then counted apart from everyone else's.
constexpr std::string_view device_cookie_name = "__Host-fenceloom-device";
constexpr long long device_cookie_seconds = 180LL * 24 * 3600;
constexpr std::size_t device_id_bytes = 16;

// What a caller that sent no credentials at all is told to send; a browser
// whose cookie is no longer known is only asked to sign in again.
constexpr const char* send_credentials =
    "Sign in first: POST /api/session with \"user\" and \"password\", or "
    "send an API token as \"Authorization: Bearer TOKEN\".";

std::string cookie_value(const HttpRequest& request, std::string_view name)
{
    std::string_view rest = header_of(request, "cookie");
    const std::string wanted = std::string(name) + "=";
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        if (part.starts_with(wanted))
            return std::string(part.substr(wanted.size()));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return "";
}

std::string session_cookie(const HttpRequest& request)
{
    return cookie_value(request, cookie_name);
}

const std::string& device_key(WebApp& app)
{
    std::call_once(app.device_key.drawn, [&app] {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            give_up("RAND_bytes: " + describe_openssl_errors());
        app.device_key.key.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    });
    return app.device_key.key;
}

// The signature binds the device to one account: a cookie earned by one
// account's sign-in says nothing about another's.
std::string device_signature(WebApp& app, const std::string& user, std::string_view id)
{
    const std::string& key = device_key(app);
    const std::string signed_text = user + "\n" + std::string(id);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &length);
    return to_hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// The id of the device cookie `request` carries for `user`, "" when it
// carries none or one not signed here for that account.
std::string verified_device(WebApp& app, const HttpRequest& request, const std::string& user)
{
    const std::string value = cookie_value(request, device_cookie_name);
    const std::size_t dot = value.find('.');
    if (dot != device_id_bytes * 2)
        return "";
    const std::string id = value.substr(0, dot);
    std::string ignored;
    if (from_hex(id, ignored) || !same_secret(value.substr(dot + 1), device_signature(app, user, id)))
        return "";
    return id;
}

// The device cookie goes beside the session's, so it is appended rather
// than set.
Failure add_device_cookie(WebApp& app, HttpAnswer& answer, const std::string& user, std::string id)
{
    if (id.empty())
        if (Failure f = random_hex(device_id_bytes, id))
            return f;
    answer.headers.emplace_back(
        "Set-Cookie",
        std::string(device_cookie_name) + "=" + id + "." + device_signature(app, user, id) +
            "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(device_cookie_seconds));
    return std::nullopt;
}

// Appended: it follows the device cookie in the same answer.
void add_session_cookie(HttpAnswer& answer, const std::string& token)
{
    answer.headers.emplace_back("Set-Cookie", std::string(cookie_name) + "=" + token +
                                                  "; Path=/; Secure; HttpOnly; SameSite=Strict");
}

void clear_cookie(HttpAnswer& answer)
{
    set_header(answer, "Set-Cookie",
               std::string(cookie_name) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

HttpAnswer session_answer(const WebApp& app, const Session& session)
{
    return json_answer(200, {{"user", session.user},
                             {"csrf", session.csrf},
                             {"idle_seconds", app.web.session_idle_seconds},
                             {"max_seconds", app.web.session_max_seconds},
                             {"host", app.host},
                             {"confirm_seconds", app.web.confirm_seconds}});
}

HttpAnswer too_many(long long wait, const std::string& sentence)
{
    HttpAnswer answer = error_answer(429, sentence, {{"retry_after", wait}});
    set_header(answer, "Retry-After", std::to_string(wait));
    return answer;
}

std::string seconds_text(long long seconds)
{
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// "Bearer TOKEN", the scheme's name in any case ("Bearer" alone is an
// empty token); nothing when the header is of another scheme or absent.
std::optional<std::string_view> bearer_token(const HttpRequest& request)
{
    std::string_view header = header_of(request, "authorization");
    constexpr std::string_view scheme = "bearer";
    if (header.size() < scheme.size() || (header.size() > scheme.size() && header[scheme.size()] != ' '))
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return std::nullopt;
    header.remove_prefix(scheme.size());
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    return header;
}

}  // namespace

bool presents_bearer(const HttpRequest& request)
{
    return bearer_token(request).has_value();
}

Identified identify_request(WebApp& app, const std::vector<Account>& accounts, const HttpRequest& request)
{
    const Credentials credentials{bearer_token(request), session_cookie(request), request.client_address};
    const Identity identity =
        identify(app.sessions, app.client_log, tokens_path(app.settings), accounts, credentials);
    if (identity.caller)
        return {identity.caller, {}};
    // How each refusal reads, and whether the browser's session cookie is
    // cleared with it: a cookie that is only no longer known is left, so
    // that a sign-in replaces it.
    struct RefusalText {
        Unidentified why;
        int status;
        const char* sentence;
        bool expired;
        bool clears_cookie;
    };
    // clang-format off
    static constexpr RefusalText refusals[] = {
        {Unidentified::no_credentials,    401, send_credentials,                            false, false},
        {Unidentified::unknown_session,   401, "Sign in first.",                            false, false},
        {Unidentified::expired_session,   401, "Your session has expired; sign in again.", true,  true},
        {Unidentified::ended_session,     401, "Sign in first.",                            false, true},
        {Unidentified::unknown_token,     401, "The bearer token is not known.",            false, false},
        {Unidentified::expired_token,     401, "The bearer token has expired.",             false, false},
        {Unidentified::unreadable_tokens, 500, "internal error",                            false, false},
    };
    // clang-format on
    for (const RefusalText& refusal : refusals) {
        if (refusal.why != identity.why)
            continue;
        HttpAnswer answer = error_answer(refusal.status, refusal.sentence,
                                         refusal.expired ? json{{"expired", true}} : json::object());
        if (refusal.clears_cookie)
            clear_cookie(answer);
        return {std::nullopt, answer};
    }
    return {std::nullopt, error_answer(500, "internal error")};
}

bool carries_csrf_token(const Caller& caller, const HttpRequest& request)
{
    if (caller.session_token.empty())
        return true;
    return same_secret(std::string(header_of(request, "x-csrf-token")), caller.session.csrf);
}

HttpAnswer sign_in(WebApp& app, const Call& call)
{
    JsonBody body = read_json_body(call.request);
    if (body.refusal)
        return *body.refusal;
    std::string name;
    std::string password;
    if (!take_string(body.object, "user", name) || !take_string(body.object, "password", password))
        return error_answer(400, "Give \"user\" and \"password\" as strings.");

    // Names that cannot be accounts share one count, so that they cannot
    // fill the table, and are never written to the log.
    const std::string counted = valid_account_name(name) ? name : "";
    const std::string shown = counted.empty() ? "(not a valid name)" : counted;
    const std::string& address = call.request.client_address;
    const std::string client = client_of(address);
    const std::string device = counted.empty() ? "" : verified_device(app, call.request, counted);
    const Admission admission =
        begin_attempt(app.throttle, client, counted, std::chrono::steady_clock::now(), device);
    switch (admission.refusal) {
    case Refusal::throttled:
        journal_client(app.client_log, address,
                       "sign-in for " + shown + " from " + address + " refused: throttled for " +
                           seconds_text(admission.retry_after));
        return too_many(admission.retry_after, "Too many failed sign-ins; try again in " +
                                                   seconds_text(admission.retry_after) + ".");
    case Refusal::busy:
        return too_many(admission.retry_after, "Other sign-ins are being checked; try again in " +
                                                   seconds_text(admission.retry_after) + ".");
    case Refusal::none:
        break;
    }
    // An unknown name costs a full check too, so timing tells nothing.
    const Account* account = counted.empty() ? nullptr : find_account(call.accounts, counted);
    const bool right =
        verify_password(account ? account->hash : decoy_hash(), password) && account != nullptr;
    end_attempt(app.throttle, client, counted, right, std::chrono::steady_clock::now(), device);
    if (!right) {
        journal_client(app.client_log, address, "sign-in failed for " + shown + " from " + address);
        return error_answer(401, "Wrong user name or password.");
    }
    std::string token;
    Session session;
    if (Failure f = start_session(app.sessions, account->name, account->hash, token, session)) {
        log_warning("starting a session failed: " + *f);
        return error_answer(500, "internal error");
    }
    log_info("signed in: " + account->name + " from " + address);
    HttpAnswer answer = session_answer(app, session);
    if (Failure f = add_device_cookie(app, answer, account->name, device))
        log_warning("no device cookie: " + *f);
    add_session_cookie(answer, token);
    return answer;
}

HttpAnswer show_session(WebApp& app, const Call& call)
{
    if (call.caller.session_token.empty()) {
        // A bearer caller has no session: the account, and no CSRF token to send.
        Session shown;
        shown.user = call.caller.user;
        return session_answer(app, shown);
    }
    return session_answer(app, call.caller.session);
}

HttpAnswer sign_out(WebApp& app, const Call& call)
{
    // A bearer caller has no session to end and no cookie to clear.
    if (call.caller.session_token.empty())
        return json_answer(200, json::object());
    end_session(app.sessions, call.caller.session_token);
    log_info("signed out: " + call.caller.user);
    HttpAnswer answer = json_answer(200, json::object());
    clear_cookie(answer);
    return answer;
}

std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

}  // namespace fenceloom
