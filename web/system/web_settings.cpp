// SPDX-License-Identifier: GPL-3.0-or-later
#include "web_settings.h"

#include "settings_document.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <toml++/toml.h>

namespace fenceloom {

namespace {

// Reads the [web] table into WebSettings, guided by one table of rows that says for each key where
// its value goes and what is allowed. web_settings_from_document looks up every key of the file in
// those rows, lets take_key judge and store the value, and gathers a reason for each refusal.
// Values land in a temporary first, so the caller's settings change only when the whole table is
// accepted. Reading from a path and reading from text both end in that function.
bool is_ip_address(const std::string& text)
{
    // Room for either family: inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6. The parsed
    // address is dropped; only the result 1 counts, so a host name such as localhost is refused.
    in6_addr any;
    return inet_pton(AF_INET, text.c_str(), &any) == 1 || inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

// Asks only for some text. Whether such a user exists is a question for the system's user
// database, which find_web_user looks up.
bool is_user_name(const std::string& text)
{
    return !text.empty();
}

// An include outside these directories is refused, so ".." must not lead
// out of one.
bool is_plain_absolute_path(const std::string& text)
{
    // The search runs over the raw text, not over path components, so a harmless name such as
    // /etc/a..b is refused as well.
    return text.starts_with('/') && text.find("..") == std::string::npos;
}

// Numeric rows carry bounds, text rows a check and the wording of its refusal. A new field of
// WebSettings needs a row here, or find_key does not know its key and the file is refused for
// naming it.
constexpr WebKey keys[] = {
    {.table = "web",
     .name = "listen",
     .place = at<&WebSettings::listen>,
     .rule = {.valid = is_ip_address,
              .refusal = "must be an IP address in quotes, such as \"127.0.0.1\", \"0.0.0.0\" or \"::\""},
     .meaning = "The IP address to listen on, at connection.port."},
    {.table = "web",
     .name = "user",
     .place = at<&WebSettings::user>,
     .rule = {.valid = is_user_name, .refusal = "must be a user name in quotes"},
     .meaning = "The unprivileged user to run as, a user of its own."},
    {.table = "web",
     .name = "confirm_seconds",
     .place = at<&WebSettings::confirm_seconds>,
     .rule = {.low = 5, .high = 3600},
     .meaning = "How long an apply waits for its confirmation before the previous ruleset comes back."},
    {.table = "web",
     .name = "session_idle_seconds",
     .place = at<&WebSettings::session_idle_seconds>,
     .rule = {.low = 1, .high = 86400},
     .meaning = "A session unused this long has expired."},
    {.table = "web",
     .name = "session_max_seconds",
     .place = at<&WebSettings::session_max_seconds>,
     .rule = {.low = 60, .high = 7 * 86400},
     .meaning = "A session ends this long after its sign-in, however busy."},
    {.table = "web",
     .name = "history_keep",
     .place = at<&WebSettings::history_keep>,
     .rule = {.low = 1, .high = 10000},
     .meaning = "How many history entries are kept."},
    {.table = "web",
     .name = "max_body_bytes",
     .place = at<&WebSettings::max_body_bytes>,
     .rule = {.low = 1024, .high = 64 * 1024 * 1024},
     .meaning = "The largest request body; a larger one is answered 413."},
    {.table = "web",
     .name = "idle_timeout_seconds",
     .place = at<&WebSettings::idle_timeout_seconds>,
     .rule = {.low = 1, .high = 300},
     .meaning = "The read, write and keep-alive timeout of a connection."},
    {.table = "web",
     .name = "header_timeout_seconds",
     .place = at<&WebSettings::header_timeout_seconds>,
     .rule = {.low = 1, .high = 120},
     .meaning = "How long a connection has for the TLS handshake and a request's head."},
    {.table = "web",
     .name = "max_connections",
     .place = at<&WebSettings::max_connections>,
     .rule = {.low = 8, .high = 65536},
     .meaning = "Connections held at once; beyond them a new one takes the place of the one idle longest."},
    {.table = "web",
     .name = "max_connections_per_address",
     .place = at<&WebSettings::max_connections_per_address>,
     .rule = {.low = 1, .high = 65536},
     .meaning = "Connections held at once from one client (an address prefix), in the same way."},
    {.table = "web",
     .name = "include_dirs",
     .place = at<&WebSettings::include_dirs>,
     .rule = {.valid = is_plain_absolute_path,
              .refusal = "must be a list of absolute directory paths in quotes"},
     .meaning = "The directories a candidate's include statements may name."},
};
// Evaluated while compiling, so a row that ranges_fit rejects stops the build rather than the web
// server's start.
static_assert(ranges_fit<WebSettings>(keys));

// Compares the name alone, not the row's table, which is enough while every row belongs to "web".
// The pointer leads into the static rows and stays valid.
const WebKey* find_key(std::string_view name)
{
    for (const WebKey& key : keys) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

// A document that did not parse leaves the defaults: the supervisor then
// runs on its own defaults too, and the check of its tables has the reason.
// Every key is judged, so that the checker can name every mistake at once.
std::vector<std::string> web_settings_from_document(const std::optional<toml::table>& root, WebSettings& out)
{
    const toml::node* web = root ? root->get("web") : nullptr;
    // Reached both without a parsed document and without a web entry. `out` is reset here,
    // whatever it held before, and the empty list means success.
    if (web == nullptr) {
        out = WebSettings{};
        return {};
    }
    const toml::table* table = web->as_table();
    // An entry such as web = 3 exists but is no table; `out` stays untouched.
    if (table == nullptr)
        return {"[web] must be a table"};
    // Starts from the defaults, not from `out`, so a file that sets only confirm_seconds = 30
    // still gets 900 for session_idle_seconds.
    WebSettings taken;
    std::vector<std::string> reasons;
    // toml++ keeps a table's keys sorted, so reasons come in key name order, not file order: a
    // mistake in confirm_seconds is listed before one in listen.
    for (const auto& [name, node] : *table) {
        const WebKey* key = find_key(name.str());
        if (key == nullptr)
            reasons.push_back("web." + std::string(name.str()) + " is not a key of [web]");
        else if (Failure f = take_key(*key, node, taken))
            reasons.push_back(key_name(*key) + " " + *f);
    }
    // All or nothing: if confirm_seconds is refused, a good listen beside it is not taken over
    // either.
    if (reasons.empty())
        out = std::move(taken);
    return reasons;
}

// Only the first reason goes into the one-line failure; an empty list gives no failure.
Failure first_reason(const std::vector<std::string>& reasons)
{
    if (reasons.empty())
        return std::nullopt;
    return "settings: " + reasons.front();
}

}  // namespace

std::span<const WebKey> web_settings_keys()
{
    return keys;
}

AllSettings read_all_settings(const char* path)
{
    SettingsDocument document = read_settings_document(path);
    AllSettings all;
    all.check = std::move(document.check);
    // When [web] is refused, all.web still holds plain defaults, so a caller must look at
    // web_refused before using it.
    all.web_reasons = web_settings_from_document(document.root, all.web);
    all.web_refused = first_reason(all.web_reasons);
    return all;
}

Failure web_settings_from_text(std::string_view text, WebSettings& out)
{
    return first_reason(web_settings_from_document(parse_settings_document(text).root, out));
}

}  // namespace fenceloom
