/*
 * Turns the text of a TOML settings file into a WebSettings value, or into a one-line message
 * saying which key is wrong. read_web_settings gathers the whole file and hands it to
 * web_settings_from_text, which parses it and passes each entry of the web table to take_key.
 * Values are collected in a local copy that starts from the defaults, so the caller's settings are
 * replaced only on success. A file that can't be opened, read or parsed gives the defaults and no
 * failure.
 */
#include "web_settings.h"

#include "fd.h"
#include "io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include <toml++/toml.h>

namespace {

struct Bounds {
    std::int64_t low;
    std::int64_t high;
};

// Both bounds are inclusive, and out is written only when the value passes.
Failure take_integer(const toml::node& node, Bounds bounds, std::int64_t& out)
{
    // as_integer, not value<>: a float such as 60.0 is a mistake, not 60.
    const toml::value<std::int64_t>* number = node.as_integer();
    if (number == nullptr)
        return std::string("must be an integer");
    if (number->get() < bounds.low || number->get() > bounds.high)
        return "is " + std::to_string(number->get()) + ", outside " + std::to_string(bounds.low) + " to " +
               std::to_string(bounds.high);
    out = number->get();
    return std::nullopt;
}

bool is_ip_address(const std::string& text)
{
    // The IPv6 struct is the larger of the two results inet_pton can write, so one buffer serves
    // both attempts. Its contents are never used. Host names fail both attempts, since nothing is
    // looked up.
    in6_addr any;
    return inet_pton(AF_INET, text.c_str(), &any) == 1 || inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

Failure take_key(const std::string& key, const toml::node& node, WebSettings& out)
{
    std::int64_t number = 0;
    auto integer = [&](Bounds bounds, auto& field) -> Failure {
        if (Failure f = take_integer(node, bounds, number))
            return f;
        // The cast follows the type of the field and does no check of its own, so each upper bound
        // below must fit the field it guards.
        field = static_cast<std::remove_reference_t<decltype(field)>>(number);
        return std::nullopt;
    };
    if (key == "listen") {
        const toml::value<std::string>* text = node.as_string();
        if (text == nullptr || !is_ip_address(text->get()))
            return std::string(
                "must be an IP address in quotes, such as \"127.0.0.1\", \"0.0.0.0\" or \"::\"");
        out.listen = text->get();
        return std::nullopt;
    }
    if (key == "user") {
        const toml::value<std::string>* text = node.as_string();
        if (text == nullptr || text->get().empty())
            return std::string("must be a user name in quotes");
        out.user = text->get();
        return std::nullopt;
    }
    if (key == "confirm_seconds")
        return integer({5, 3600}, out.confirm_seconds);
    if (key == "session_idle_seconds")
        return integer({1, 86400}, out.session_idle_seconds);
    if (key == "history_keep")
        return integer({1, 10000}, out.history_keep);
    if (key == "max_body_bytes")
        return integer({1024, 64 * 1024 * 1024}, out.max_body_bytes);
    if (key == "idle_timeout_seconds")
        return integer({1, 300}, out.idle_timeout_seconds);
    if (key == "header_timeout_seconds")
        return integer({1, 120}, out.header_timeout_seconds);
    if (key == "session_max_seconds")
        return integer({60, 7 * 86400}, out.session_max_seconds);
    if (key == "max_connections")
        return integer({8, 65536}, out.max_connections);
    if (key == "max_connections_per_address")
        return integer({1, 65536}, out.max_connections_per_address);
    if (key == "include_dirs") {
        const toml::array* list = node.as_array();
        // Collected apart from out, so a bad item halfway through leaves the earlier list in
        // place.
        std::vector<std::string> dirs;
        if (list != nullptr) {
            for (const toml::node& item : *list) {
                const toml::value<std::string>* dir = item.as_string();
                // The two dots are refused anywhere in the text, not just as a whole path
                // component: "/etc/a..b" fails as well as "/etc/../tmp".
                if (dir == nullptr || !dir->get().starts_with('/') || dir->get().find("..") != std::string::npos)
                    return std::string("must be a list of absolute directory paths in quotes");
                dirs.push_back(dir->get());
            }
        }
        if (list == nullptr)
            return std::string("must be a list of absolute directory paths in quotes");
        // The list replaces the default instead of adding to it, so an empty array leaves no
        // directories.
        out.include_dirs = dirs;
        return std::nullopt;
    }
    return std::string("is not a key of [web]");
}

}  // namespace

Failure web_settings_from_text(std::string_view text, WebSettings& out)
{
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        // The supervisor runs on its defaults when the file is not TOML, and
        // so does the web server; check_settings_file has the reason.
        out = WebSettings{};
        return std::nullopt;
    }
    const toml::node* web = root.get("web");
    if (web == nullptr) {
        out = WebSettings{};
        return std::nullopt;
    }
    const toml::table* table = web->as_table();
    if (table == nullptr)
        return std::string("settings: [web] must be a table");
    // Keys absent from the table keep the defaults set here.
    WebSettings taken;
    for (const auto& [key, node] : *table) {
        const std::string name(key.str());
        // Stops at the first bad key. With confirm_seconds = 4 the message reads "settings:
        // web.confirm_seconds is 4, outside 5 to 3600".
        if (Failure f = take_key(name, node, taken))
            return "settings: web." + name + " " + *f;
    }
    out = taken;
    return std::nullopt;
}

Failure read_web_settings(const char* path, WebSettings& out)
{
    const Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        out = WebSettings{};
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0) {
            // Bytes already read are dropped, so half a file is never parsed as if it were whole.
            out = WebSettings{};
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    try {
        // Syntax errors are handled inside this call; the catch below turns other standard
        // exceptions, such as a failed allocation, into a failure message.
        return web_settings_from_text(bytes, out);
    } catch (const std::exception& e) {
        return std::string("settings: ") + e.what();
    }
}
