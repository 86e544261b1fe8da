/*
 * Answers the whole web interface over httplib: each request goes through one function, which
 * reads the accounts file and then either serves a file of the page or treats the path as an API
 * call. An API call must pass path, method, origin, session and CSRF token in that order before
 * its handler runs; only signing in skips the last two. Handlers write JSON into the reply, and a
 * step that returns false has already written the refusal, so its caller just returns. Sessions,
 * throttle and applier live in one WebApp shared by all requests, and the history store is read
 * under its lock.
 */
#include "http_api.h"

#include "accounts.h"
#include "atomic_file.h"
#include "journal.h"
#include "nft_errors.h"
#include "password.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

namespace fenceloom {

namespace {

using namespace fenceloom;
using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and names no
// Domain. Both Set-Cookie lines below must keep to that, or the cookie is neither stored nor
// removed.
constexpr const char* cookie_name = "__Host-fenceloom";
// Bounds the nesting of a request body: parse_object stops at the first deeper value instead of
// building the rest.
constexpr int max_json_depth = 8;
// The page's files are small; anything larger in htmlpath is not one.
constexpr std::size_t static_file_limit = 16 * 1024 * 1024;

// Shared by the two answers given while no account exists: the JSON one in handle and the plain
// one in handle_static when setup.html cannot be read.
const char* const no_account_sentence =
    "No account exists yet. As root on this host run: fenceloom-user add NAME";

// ---- answers

void send_json(Response& reply, int status, const json& body)
{
    reply.status = status;
    // Text from files or from nft may hold bytes that are not UTF-8; they
    // are replaced rather than failing the answer.
    reply.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// `extra` is taken by value so that the sentence can be added to it. It has to be an object, and
// an "error" key already in it is overwritten.
void send_error(Response& reply, int status, const std::string& sentence, json extra = json::object())
{
    extra["error"] = sentence;
    send_json(reply, status, extra);
}

// seconds_left is counted on the server's clock, so a browser whose clock is off can still show
// the right countdown. With confirm_by 1000 and the time at 940 it is 60; at 1005 it is 0, never
// negative.
json pending_json(const Pending& pending)
{
    const long long left =
        std::max<long long>(0, pending.confirm_by - static_cast<long long>(std::time(nullptr)));
    return {{"id", pending.id}, {"confirm_by", pending.confirm_by}, {"seconds_left", left}};
}

// ---- requests

struct TooDeep {};

// A JSON object from the body; the body is already held to max_body_bytes.
bool parse_object(const Request& request, json& body)
{
    try {
        // The callback runs during parsing, so a deeply nested body is given up early by the
        // throw. Returning true keeps the value; false would silently drop it from the result.
        body = json::parse(request.body, [](int depth, json::parse_event_t, json&) {
            if (depth > max_json_depth)
                throw TooDeep{};
            return true;
        });
    } catch (const json::exception&) {
        return false;
    } catch (const TooDeep&) {
        return false;
    }
    // Valid JSON of another kind, such as [1] or "x", is refused too, so handlers can look up keys
    // without checking the type again.
    return body.is_object();
}

// False when the key is absent or holds something other than a string; `out` then keeps its old
// value. post_apply relies on this for the optional comment, testing for the key first to tell
// absent from wrong.
bool take_string(const json& body, const char* key, std::string& out)
{
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// Takes only JSON integers: 7 is accepted, while 7.0 (parsed as a float) and "7" (a string) are
// refused.
bool take_id(const json& body, const char* key, long long& out)
{
    const auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer())
        return false;
    out = found->get<long long>();
    return true;
}

// Compares the media type without its parameters, case or spaces: "Application/JSON;
// charset=utf-8" becomes "application/json". A missing header gives an empty string and so false.
// An HTML form cannot send this type, so a plain form post never reaches a handler that reads a
// body.
bool sent_as_json(const Request& request)
{
    std::string type = request.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    return type == "application/json";
}

// Reads a JSON object body, or answers 415 or 400 and returns false.
bool read_body(const Request& request, Response& reply, json& body)
{
    if (!sent_as_json(request)) {
        send_error(reply, 415, "Send the request body as application/json.");
        return false;
    }
    if (!parse_object(request, body)) {
        send_error(reply, 400, "The request body is not a JSON object.");
        return false;
    }
    return true;
}

// The value of the first cookie with our name, or "" when there is none. From "a=1;
// __Host-fenceloom=abc; b=2" it skips the first part, strips the space before the second and
// returns "abc".
std::string session_token(const Request& request)
{
    const std::string cookies = request.get_header_value("Cookie");
    std::string_view rest = cookies;
    // The "=" belongs to the prefix compared, so a cookie whose longer name merely begins with
    // ours does not match.
    const std::string wanted = std::string(cookie_name) + "=";
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        // Copied into a string, since `part` views the local `cookies` and would dangle after the
        // return.
        if (part.starts_with(wanted))
            return std::string(part.substr(wanted.size()));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return "";
}

// Decides which requests need the origin and CSRF checks in handle_api. A route that changes
// something must therefore use one of these methods; under GET it would run without either check.
bool changes_state(const Request& request)
{
    return request.method == "POST" || request.method == "PUT" || request.method == "DELETE" ||
           request.method == "PATCH";
}

// ---- accounts

enum class AccountsState { some, none, unreadable };

// Keeps an unusable file apart from an empty one: empty leads to the set-up page, while unusable
// makes the API answer 500. The reason goes to the journal, and the client learns only where to
// look.
AccountsState load_accounts(const WebApp& app, std::vector<Account>& accounts)
{
    if (Failure f = read_accounts(accounts_path(app.settings), accounts)) {
        journal("the accounts file cannot be used: " + *f);
        return AccountsState::unreadable;
    }
    return accounts.empty() ? AccountsState::none : AccountsState::some;
}

// The pointer leads into `accounts`, so it is valid only while that vector lives unchanged. handle
// keeps the vector for the whole request.
const Account* find_account(const std::vector<Account>& accounts, const std::string& name)
{
    for (const Account& account : accounts)
        if (account.name == name)
            return &account;
    return nullptr;
}

// ---- the API

enum class Route { session, ruleset, apply, confirm, history, history_entry, history_restore, none };

// The route for `path`; `id` is the history entry it names, if any.
Route match_route(const std::string& path, long long& id)
{
    if (path == "/api/session")
        return Route::session;
    if (path == "/api/ruleset")
        return Route::ruleset;
    if (path == "/api/apply")
        return Route::apply;
    if (path == "/api/confirm")
        return Route::confirm;
    if (path == "/api/history")
        return Route::history;
    // What follows the prefix is a run of digits and then nothing or "/restore":
    // "/api/history/42/restore" sets id to 42 and gives history_restore, while "/api/history/42x"
    // gives none.
    constexpr std::string_view prefix = "/api/history/";
    if (!path.starts_with(prefix))
        return Route::none;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // find_first_not_of gives npos when everything is digits; std::min turns that into the length
    // of the whole rest.
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    // Fifteen digits always fit a long long, so std::stoll below cannot throw for being out of
    // range. No digits at all would make it throw as well, hence the test for 0.
    if (digits == 0 || digits > 15)
        return Route::none;
    id = std::stoll(std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits);
    if (rest.empty())
        return Route::history_entry;
    if (rest == "/restore")
        return Route::history_restore;
    return Route::none;
}

// The one list of methods per route: handle_api refuses whatever is missing here and builds the
// Allow header from it in this order. HEAD is not listed, so it gets 405 under /api/.
std::vector<std::string> methods_of(Route route)
{
    switch (route) {
    case Route::session:
        return {"GET", "POST", "DELETE"};
    case Route::ruleset:
    case Route::history:
    case Route::history_entry:
        return {"GET"};
    case Route::apply:
    case Route::confirm:
    case Route::history_restore:
        return {"POST"};
    case Route::none:
        break;
    }
    return {};
}

// Answers both a sign-in and GET /api/session, so a reloaded page can fetch the CSRF token again
// from its cookie alone. The page has to send that token back as X-CSRF-Token with every later
// change.
void send_session(const WebApp& app, Response& reply, const Session& session)
{
    send_json(
        reply, 200,
        {{"user", session.user}, {"csrf", session.csrf}, {"idle_seconds", app.web.session_idle_seconds}});
}

// The steps run in a fixed order: read the body, ask the throttle, check the password, count the
// result, start the session. A malformed body is answered before the throttle is touched and so
// counts as no failed attempt.
void sign_in(WebApp& app, const std::vector<Account>& accounts, const Request& request, Response& reply)
{
    json body;
    if (!read_body(request, reply, body))
        return;
    std::string name;
    std::string password;
    if (!take_string(body, "user", name) || !take_string(body, "password", password)) {
        send_error(reply, 400, "Give \"user\" and \"password\" as strings.");
        return;
    }
    // Names that cannot be accounts share one count, so that they cannot
    // fill the table, and are never written to the log.
    const std::string counted = valid_account_name(name) ? name : "";
    const std::string shown = counted.empty() ? "(not a valid name)" : counted;
    const std::string& address = request.remote_addr;
    // Asked before verify_password, so a throttled client is turned away without the cost of a
    // password check, even if the password is right.
    if (const long long wait = seconds_to_wait(app.throttle, address, counted); wait > 0) {
        journal("sign-in for " + shown + " from " + address + " refused: throttled for " +
                std::to_string(wait) + " s");
        reply.set_header("Retry-After", std::to_string(wait));
        send_error(reply, 429,
                   "Too many failed sign-ins; try again in " + std::to_string(wait) +
                       (wait == 1 ? " second." : " seconds."),
                   {{"retry_after", wait}});
        return;
    }
    // An unknown name costs a full check too, so timing tells nothing.
    const Account* account = counted.empty() ? nullptr : find_account(accounts, counted);
    // verify_password stands left of && so that it runs when `account` is null too; the other
    // order would skip it and bring back the timing difference. The null test then refuses even a
    // password that matches the decoy hash.
    const bool right =
        verify_password(account ? account->hash : decoy_hash(), password) && account != nullptr;
    if (!right) {
        note_failure(app.throttle, address, counted);
        journal("sign-in failed for " + shown + " from " + address);
        // One sentence for an unknown name and for a wrong password, so the answer does not tell
        // which names exist.
        send_error(reply, 401, "Wrong user name or password.");
        return;
    }
    note_success(app.throttle, address, counted);
    std::string token;
    Session session;
    // The account's password hash is stored with the session; signed_in compares it with the
    // accounts file on each later request.
    if (Failure f = start_session(app.sessions, account->name, account->hash, token, session)) {
        journal("starting a session failed: " + *f);
        send_error(reply, 500, "The session could not be started.");
        return;
    }
    journal("signed in: " + account->name + " from " + address);
    reply.set_header("Set-Cookie",
                     std::string(cookie_name) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    send_session(app, reply, session);
}

// A browser replaces a cookie only by one of the same name and path, so Path and Secure match
// those set in sign_in; Max-Age=0 makes it drop the cookie at once.
void clear_cookie(Response& reply)
{
    reply.set_header("Set-Cookie",
                     std::string(cookie_name) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

// The session of the request, or an answer of 401 and false.
bool signed_in(WebApp& app, const std::vector<Account>& accounts, const Request& request, Response& reply,
               Session& session)
{
    const std::string token = session_token(request);
    // Expired and unknown both give 401, but only an expired session carries "expired", which lets
    // the page say why the user has to sign in again.
    switch (find_session(app.sessions, token, session)) {
    case SessionState::expired:
        clear_cookie(reply);
        send_error(reply, 401, "Your session has expired; sign in again.", {{"expired", true}});
        return false;
    case SessionState::unknown:
        send_error(reply, 401, "Sign in first.");
        return false;
    case SessionState::signed_in:
        break;
    }
    // A live session is not enough: its account must still be in the file with the hash it had at
    // sign-in. Removing the account or changing its password thus ends its sessions at their next
    // request, without a restart.
    const Account* account = find_account(accounts, session.user);
    if (account == nullptr || !same_secret(account->hash, session.account_hash)) {
        end_session(app.sessions, token);
        clear_cookie(reply);
        send_error(reply, 401, "Sign in first.");
        return false;
    }
    return true;
}

// Shared by apply and restore, so both give the page the same answers. 200 means installed but
// still waiting: it carries the pending apply whose id /api/confirm expects before confirm_by.
void send_apply_result(const WebApp& app, Response& reply, const ApplyResult& result)
{
    switch (result.status) {
    case ApplyStatus::installed:
        send_json(reply, 200, pending_json(result.pending));
        return;
    case ApplyStatus::refused: {
        // Created as an array, so "lines" is [] rather than null when no error position could be
        // parsed from the output; the full output is sent beside it.
        json lines = json::array();
        for (const NftError& error : parse_nft_errors(result.output, app.settings.files.test))
            lines.push_back({{"line", error.line},
                             {"col_start", error.col_start},
                             {"col_end", error.col_end},
                             {"message", error.message}});
        send_error(reply, 422, "nft refused the ruleset.", {{"output", result.output}, {"lines", lines}});
        return;
    }
    case ApplyStatus::include_refused:
        send_error(reply, 422, result.error, {{"include_dirs", app.web.include_dirs}});
        return;
    case ApplyStatus::not_recorded:
        send_error(
            reply, 507,
            "The apply cannot be recorded, so nothing was installed; the server cannot write its state.");
        return;
    case ApplyStatus::busy:
        // Here the pending apply is the one already waiting, not the one just sent, so the page
        // can show what blocks it.
        send_error(reply, 409, "Another apply is waiting for confirmation.",
                   {{"pending", pending_json(result.pending)}});
        return;
    case ApplyStatus::supervisor_gone:
        send_error(reply, 503, "The supervisor is not running; the ruleset cannot be installed.");
        return;
    case ApplyStatus::failed:
        send_error(reply, 500, "The apply could not start: " + result.error + ".");
        return;
    }
}

// Sends the live file together with what the history says should be live. Only an unreadable file
// fails the request; a history that cannot be read is journalled and the answer still goes out.
void get_ruleset(WebApp& app, Response& reply)
{
    std::string text;
    if (Failure f = read_live_ruleset(app.applier, text)) {
        journal(*f);
        send_error(reply, 500, "The live ruleset file cannot be read.");
        return;
    }
    const std::optional<Pending> pending = pending_apply(app.applier);
    std::optional<long long> live_id;
    std::string live_text;
    {
        // The lock is held only for this lookup, in a block of its own, and is free again before
        // the answer is built.
        std::lock_guard hold(app.applier.store_lock);
        if (Failure f = live_entry(app.applier.store, live_id, live_text))
            journal(*f);
    }
    // Set only when the history has a live entry and its text differs from the file. If entry 12
    // recorded "a" and the file now holds "b", "text" is "b" and hand_edited is {"id": 12, "text":
    // "a"}: the recorded text, not the edited one.
    const json hand_edited =
        live_id && live_text != text ? json{{"id", *live_id}, {"text", live_text}} : json(nullptr);
    send_json(reply, 200,
              {{"text", text},
               {"pending", pending ? pending_json(*pending) : json(nullptr)},
               {"hand_edited", hand_edited}});
}

void post_apply(WebApp& app, const Session& session, const Request& request, Response& reply)
{
    json body;
    if (!read_body(request, reply, body))
        return;
    std::string text;
    if (!take_string(body, "text", text)) {
        send_error(reply, 400, "Give the ruleset as the string \"text\".");
        return;
    }
    // The last place names the history entry being restored; it is empty here, while post_restore
    // fills it.
    ApplyRequest apply{session.user, std::nullopt, text, "", std::nullopt};
    // The comment may be left out, but one that is present and not a string is an error rather
    // than being ignored.
    if (body.contains("comment") && !take_string(body, "comment", apply.comment)) {
        send_error(reply, 400, "Give the comment as a string.");
        return;
    }
    // size() counts bytes, so a comment in a script that takes two bytes a letter in UTF-8 is full
    // after 500 letters.
    if (apply.comment.size() > 1000) {
        send_error(reply, 400, "The comment is longer than 1000 bytes.");
        return;
    }
    send_apply_result(app, reply, apply_ruleset(app.applier, apply));
}

// The client names the apply by id, so a late click on an old page gets 409 instead of confirming
// whichever apply is waiting now.
void post_confirm(WebApp& app, const Session& session, const Request& request, Response& reply)
{
    json body;
    if (!read_body(request, reply, body))
        return;
    long long id = 0;
    if (!take_id(body, "id", id)) {
        send_error(reply, 400, "Give the apply to confirm as the integer \"id\".");
        return;
    }
    switch (confirm_apply(app.applier, session.user, id)) {
    case ConfirmStatus::not_pending:
        send_error(reply, 409, "Apply " + std::to_string(id) + " is not waiting for confirmation.");
        return;
    case ConfirmStatus::not_recorded:
        send_error(reply, 507,
                   "The confirmation cannot be recorded; the apply will be rolled back at its deadline.");
        return;
    case ConfirmStatus::confirmed:
        break;
    }
    send_json(reply, 200, {{"id", id}, {"outcome", outcome::confirmed}});
}

// A whole number from the query, or nothing when absent; false when given
// but not a number in [low, high].
bool query_number(const Request& request, const char* name, long long low, long long high,
                  std::optional<long long>& out)
{
    // Absent is not an error: `out` stays empty and the caller picks the default.
    if (!request.has_param(name))
        return true;
    const std::string text = request.get_param_value(name);
    // Checking for digits alone refuses signs, spaces and fractions, and the length keeps
    // std::stoll in range.
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    // `out` is already set when the range test fails: "limit=501" leaves 501 in it and returns
    // false. Callers must not use it then.
    return *out >= low && *out <= high;
}

void get_history(WebApp& app, const Request& request, Response& reply)
{
    HistoryQuery query;
    std::optional<long long> limit;
    // The upper bound for before is the largest number of fifteen digits, the same length that
    // query_number and match_route accept.
    if (!query_number(request, "before", 1, 999999999999999, query.before) ||
        !query_number(request, "limit", 1, 500, limit)) {
        send_error(reply, 400, "Give before as an entry id and limit as a number from 1 to 500.");
        return;
    }
    // At most 500 after the check above, so the cast to int loses nothing; 50 applies when no
    // limit is given.
    query.limit = static_cast<int>(limit.value_or(50));
    if (request.has_param("user"))
        query.user = request.get_param_value("user");
    if (request.has_param("outcome"))
        query.outcome = request.get_param_value("outcome");
    std::vector<HistoryEntry> entries;
    bool more = false;
    {
        // Held while the entries are read, and released before they are turned into JSON.
        std::lock_guard hold(app.applier.store_lock);
        if (Failure f = list_entries(app.applier.store, query, entries, more)) {
            journal(*f);
            send_error(reply, 500, "The history cannot be read; see the server log.");
            return;
        }
    }
    json list = json::array();
    for (const HistoryEntry& entry : entries)
        list.push_back(entry_json(entry));
    send_json(reply, 200, {{"entries", list}, {"more", more}});
}

// The entry `id` and its text, or an answer of 404 and false.
bool history_entry(WebApp& app, long long id, Response& reply, HistoryEntry& entry, std::string& text)
{
    // Held until the return, so the caller runs without it; post_restore calls apply_ruleset only
    // after the lock is free.
    std::lock_guard hold(app.applier.store_lock);
    bool found = false;
    if (Failure f = find_entry(app.applier.store, id, entry, &text, found)) {
        journal("history entry " + std::to_string(id) + ": " + *f);
        send_error(reply, 500, "History entry " + std::to_string(id) + " cannot be read.");
        return false;
    }
    // A store that cannot be read was answered 500 above, so 404 here means that the lookup worked
    // and the entry does not exist.
    if (!found) {
        send_error(reply, 404, "There is no history entry " + std::to_string(id) + ".");
        return false;
    }
    return true;
}

void get_history_entry(WebApp& app, long long id, Response& reply)
{
    HistoryEntry entry;
    std::string text;
    if (!history_entry(app, id, reply, entry, text))
        return;
    json out = entry_json(entry);
    out["text"] = text;
    send_json(reply, 200, out);
}

// A restore is a new apply of the old text: it goes through apply_ruleset like any other and can
// be refused or find another apply waiting. It reads no request body, since the path names the
// entry.
void post_restore(WebApp& app, const Session& session, long long id, Response& reply)
{
    HistoryEntry entry;
    std::string text;
    if (!history_entry(app, id, reply, entry, text))
        return;
    send_apply_result(app, reply, apply_ruleset(app.applier, {session.user, std::nullopt, text, "", id}));
}

// The order of the checks matters: each one answers and returns, so the switch at the end sees
// only a known route, a listed method, a valid session and, for changes, the right token.
void handle_api(WebApp& app, const std::vector<Account>& accounts, const Request& request, Response& reply)
{
    long long id = 0;
    const Route route = match_route(request.path, id);
    if (route == Route::none) {
        send_error(reply, 404, "There is no such API path.");
        return;
    }
    const std::vector<std::string> methods = methods_of(route);
    if (std::find(methods.begin(), methods.end(), request.method) == methods.end()) {
        std::string allow;
        for (const std::string& method : methods)
            allow += (allow.empty() ? "" : ", ") + method;
        reply.set_header("Allow", allow);
        send_error(reply, 405, request.method + " is not allowed here; use " + allow + ".");
        return;
    }
    // Browsers say where a request comes from; a page of another site may
    // not change anything here, not even whose session this browser holds.
    if (changes_state(request) && request.get_header_value("Sec-Fetch-Site") == "cross-site") {
        send_error(reply, 403, "Requests from other sites are refused.");
        return;
    }
    // Handled before signed_in, since no session exists yet; for the same reason there is no CSRF
    // token to ask for, and the Sec-Fetch-Site check above is the one that covers this request.
    if (route == Route::session && request.method == "POST") {
        sign_in(app, accounts, request, reply);
        return;
    }
    Session session;
    if (!signed_in(app, accounts, request, reply, session))
        return;
    if (changes_state(request) && !same_secret(request.get_header_value("X-CSRF-Token"), session.csrf)) {
        send_error(reply, 403, "The request lacks this session's X-CSRF-Token; reload the page.");
        return;
    }
    switch (route) {
    case Route::session:
        // POST was handled above and methods_of lets only GET and DELETE through besides, so the
        // else branch is GET.
        if (request.method == "DELETE") {
            end_session(app.sessions, session_token(request));
            clear_cookie(reply);
            journal("signed out: " + session.user);
            send_json(reply, 200, json::object());
        } else {
            send_session(app, reply, session);
        }
        return;
    case Route::ruleset:
        get_ruleset(app, reply);
        return;
    case Route::apply:
        post_apply(app, session, request, reply);
        return;
    case Route::confirm:
        post_confirm(app, session, request, reply);
        return;
    case Route::history:
        get_history(app, request, reply);
        return;
    case Route::history_entry:
        get_history_entry(app, id, reply);
        return;
    case Route::history_restore:
        post_restore(app, session, id, reply);
        return;
    case Route::none:
        return;
    }
}

// ---- the page's files

std::string content_type_of(const std::string& name)
{
    // The first matching suffix wins, and the match is case-sensitive: "app.js" is JavaScript, but
    // "LOGO.PNG" falls through to application/octet-stream.
    static const std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : types)
        if (name.ends_with(suffix))
            return type;
    return "application/octet-stream";
}

// Only plain names of files directly in htmlpath: no separators, and no
// leading dot, which also rules out "." and "..".
bool valid_file_name(const std::string& name)
{
    return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
}

// Joins `name` to htmlpath unchecked, so callers pass a fixed name or one that valid_file_name
// accepted. On false the reply is untouched and the caller can still write another answer.
bool send_file(const WebApp& app, const std::string& name, int status, Response& reply)
{
    std::string bytes;
    if (read_small_file(app.settings.paths.htmlpath + "/" + name, static_file_limit, bytes))
        return false;
    reply.status = status;
    reply.set_content(bytes, content_type_of(name).c_str());
    return true;
}

// Unreadable accounts do not stop the page's files: they are served as usual, and the API reports
// the trouble when the page calls it.
void handle_static(const WebApp& app, AccountsState accounts, const Request& request, Response& reply)
{
    if (request.method != "GET" && request.method != "HEAD") {
        reply.set_header("Allow", "GET, HEAD");
        reply.status = 405;
        reply.set_content("Only GET and HEAD are allowed here.\n", "text/plain; charset=utf-8");
        return;
    }
    const std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
    // While no account exists every path but the style sheet shows the set-up page, as 503 so that
    // it is not taken for the real one.
    if (accounts == AccountsState::none && name != "style.css") {
        if (!send_file(app, "setup.html", 503, reply)) {
            reply.status = 503;
            reply.set_content(std::string(no_account_sentence) + "\n", "text/plain; charset=utf-8");
        }
        return;
    }
    // The name is checked first and || stops there, so send_file never sees a refused name. A bad
    // name and a missing file get the same 404.
    if (!valid_file_name(name) || !send_file(app, name, 200, reply)) {
        reply.status = 404;
        reply.set_content("Not found.\n", "text/plain; charset=utf-8");
    }
}

void handle(WebApp& app, const Request& request, Response& reply)
{
    // "/api" itself counts as API, so it gets a JSON error instead of a lookup for a file called
    // "api".
    const bool api = request.path.starts_with("/api/") || request.path == "/api";
    if (api)
        reply.set_header("Cache-Control", "no-store");
    // Read on every request, so that the first `fenceloom-user add` takes
    // effect without a restart.
    std::vector<Account> accounts;
    const AccountsState state = load_accounts(app, accounts);
    if (!api) {
        handle_static(app, state, request, reply);
        return;
    }
    if (state == AccountsState::unreadable) {
        send_error(reply, 500, "The accounts file cannot be read; see the server log.");
        return;
    }
    if (state == AccountsState::none) {
        send_error(reply, 503, no_account_sentence, {{"setup", true}});
        return;
    }
    handle_api(app, accounts, request, reply);
}

// Answers the library makes itself (413, 400, 404 for a path it cannot
// route) get a sentence, as JSON under /api/.
httplib::Server::HandlerResponse explain_error(const WebApp& app, const Request& request, Response& reply)
{
    // A body means that one of the handlers above has already explained its error; Unhandled
    // leaves that answer as it is.
    if (!reply.body.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    std::string sentence;
    switch (reply.status) {
    case 413:
        sentence = "The request body is larger than " + std::to_string(app.web.max_body_bytes) + " bytes.";
        break;
    case 404:
        sentence = "Not found.";
        break;
    case 414:
        sentence = "The request path is too long.";
        break;
    case 500:
        sentence = "The server failed to answer; see the server log.";
        break;
    default:
        sentence = "The request is malformed.";
        break;
    }
    if (request.path.starts_with("/api/")) {
        reply.set_header("Cache-Control", "no-store");
        // The sentences are plain ASCII, so this dump needs no handler for invalid UTF-8, unlike
        // the one in send_json.
        reply.set_content(json{{"error", sentence}}.dump(), "application/json");
    } else {
        reply.set_content(sentence + "\n", "text/plain; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

// Every pattern matches every path, so routing is left to handle; httplib also sends HEAD to the
// Get handlers. The lambdas hold `app` by reference, so it has to outlive the server's last
// request.
void install_routes(httplib::Server& server, WebApp& app)
{
    auto route = [&app](const Request& request, Response& reply) { handle(app, request, reply); };
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    server.Options(".*", route);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [&app](const Request& request, Response& reply) { return explain_error(app, request, reply); }));
    // Called when a handler throws. The exception's text goes only to the journal; with the status
    // at 500 and the body cleared, explain_error then supplies the general sentence for the
    // client.
    server.set_exception_handler([](const Request& request, Response& reply, std::exception_ptr thrown) {
        std::string what = "unknown exception";
        try {
            // Rethrowing is the way to read an exception_ptr. The empty catch (...) keeps the
            // default text for anything not derived from std::exception and stops it from leaving
            // this handler.
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        journal(request.method + " request failed: " + what);
        reply.status = 500;
        reply.body.clear();
    });
}

}  // namespace fenceloom
