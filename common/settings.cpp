#include "settings.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "fd.h"
#include "io.h"
#include "text.h"

namespace {

// errno is described at once: the closing of the file and the building of
// the message could change it.
Failure read_whole_file(const char* path, std::string& bytes)
{
    const Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return describe_errno(errno);
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
        if (got == 0) {
            return std::nullopt;
        }
        if (got < 0) {
            // A directory opens fine and only fails here, with EISDIR.
            return describe_errno(errno);
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string_view kind_name_of(toml::node_type type);

std::string kind_name(const toml::node& node)
{
    return std::string(kind_name_of(node.type()));
}

// A table may be written with keys or as an array in field order; both
// forms answer here, and anything else (or a short array) has no fields.
const toml::node* field(const toml::node* section, std::string_view key, std::size_t position)
{
    if (section == nullptr) {
        return nullptr;
    }
    if (const toml::table* table = section->as_table()) {
        return table->get(key);
    }
    if (const toml::array* array = section->as_array()) {
        return array->get(position);
    }
    return nullptr;
}

// as_string and as_integer match the exact TOML kind: value<T>() would also
// convert, letting a whole-numbered float through as a port. Each returns
// why a field was refused, or nothing when it was taken.
Failure take_text(const toml::node* node, std::string& out)
{
    if (node == nullptr) {
        return "missing";
    }
    const toml::value<std::string>* text = node->as_string();
    if (text == nullptr) {
        return std::string("must be a string, not ") + kind_name(*node);
    }
    out = text->get();
    return std::nullopt;
}

Failure take_port(const toml::node* node, std::uint16_t& out)
{
    if (node == nullptr) {
        return "missing";
    }
    const toml::value<std::int64_t>* number = node->as_integer();
    if (number == nullptr) {
        return std::string("must be an integer, not ") + kind_name(*node);
    }
    if (number->get() < 0 || number->get() > 65535) {
        return "is " + std::to_string(number->get()) + ", outside 0 to 65535";
    }
    out = static_cast<std::uint16_t>(number->get());
    return std::nullopt;
}

void note(std::vector<std::string>& reasons, std::string_view name, const Failure& refused)
{
    if (refused) {
        reasons.push_back(std::string(name) + ": " + *refused);
    }
}

// The tables and keys the supervisor reads.
constexpr std::string_view read_tables[] = {"connection", "paths", "files", "commands"};
constexpr std::string_view read_keys[] = {
    "connection.port", "paths.savepath",  "paths.htmlpath", "files.nft",     "files.test",
    "files.conf",      "files.webserver", "files.tlskey",   "files.tlscert", "commands.reload",
};

template <std::size_t n> bool listed(const std::string_view (&names)[n], std::string_view name)
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

void note_ignored(const toml::table& root, std::vector<std::string>& ignored)
{
    for (const auto& [table, node] : root) {
        if (!listed(read_tables, table.str())) {
            ignored.emplace_back(table.str());
            continue;
        }
        if (const toml::table* keys = node.as_table()) {
            for (const auto& [key, value] : *keys) {
                const std::string name = std::string(table.str()) + "." + std::string(key.str());
                if (!listed(read_keys, name)) {
                    ignored.push_back(name);
                }
            }
        }
    }
}

// A file refused for one reason that stops the reading.
SettingsCheck refused(std::string reason)
{
    SettingsCheck check;
    check.reasons.push_back(std::move(reason));
    return check;
}

SettingsCheck map_document(const toml::table& root)
{
    const toml::node* connection = root.get("connection");
    const toml::node* paths = root.get("paths");
    const toml::node* files = root.get("files");
    const toml::node* commands = root.get("commands");

    // Every field is looked at, so that a checker can list every reason;
    // the record is only taken when no field was refused.
    SettingsCheck check;
    Settings& taken = check.settings;
    auto& why = check.reasons;
    for (const auto& [name, section] : {std::pair{"connection", connection}, std::pair{"paths", paths},
                                        std::pair{"files", files}, std::pair{"commands", commands}}) {
        if (section != nullptr && !section->is_table() && !section->is_array()) {
            why.push_back(std::string(name) + ": must be a table, not " + kind_name(*section));
        }
    }
    note(why, "connection.port", take_port(field(connection, "port", 0), taken.connection.port));
    note(why, "paths.savepath", take_text(field(paths, "savepath", 0), taken.paths.savepath));
    note(why, "paths.htmlpath", take_text(field(paths, "htmlpath", 1), taken.paths.htmlpath));
    note(why, "files.nft", take_text(field(files, "nft", 0), taken.files.nft));
    note(why, "files.test", take_text(field(files, "test", 1), taken.files.test));
    note(why, "files.conf", take_text(field(files, "conf", 2), taken.files.conf));
    note(why, "files.webserver", take_text(field(files, "webserver", 3), taken.files.webserver));
    note(why, "files.tlskey", take_text(field(files, "tlskey", 4), taken.files.tlskey));
    note(why, "files.tlscert", take_text(field(files, "tlscert", 5), taken.files.tlscert));
    note(why, "commands.reload", take_text(field(commands, "reload", 0), taken.commands.reload));
    if (!why.empty()) {
        taken = Settings{};
    }
    note_ignored(root, check.ignored);
    return check;
}

std::string_view kind_name_of(toml::node_type type)
{
    switch (type) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    default:
        return "nothing";
    }
}

}  // namespace

Settings get_settings()
{
    return load_settings_file("/etc/fenceloom");
}

Settings load_settings_file(const char* path)
{
    return check_settings_file(path).settings;
}

Settings settings_from_text(std::string_view text)
{
    return check_settings_text(text).settings;
}

SettingsCheck check_settings_file(const char* path)
{
    try {
        std::string bytes;
        if (Failure f = read_whole_file(path, bytes)) {
            return refused(std::string("cannot read ") + path + ": " + *f);
        }
        if (!is_utf8(bytes)) {
            return refused("the file is not valid UTF-8");
        }
        return check_settings_text(bytes);
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

// The parser skips a byte-order mark at the start on its own, and reports
// every TOML error (duplicate keys, 64-bit overflow) by throwing.
SettingsCheck check_settings_text(std::string_view text)
{
    try {
        return map_document(toml::parse(text));
    } catch (const toml::parse_error& e) {
        const toml::source_position at = e.source().begin;
        return refused("TOML error at line " + std::to_string(at.line) + ", column " +
                       std::to_string(at.column) + ": " + std::string(e.description()));
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

std::string toml_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
