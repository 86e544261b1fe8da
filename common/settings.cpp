// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings.h"
#include "settings_document.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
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

namespace fenceloom {

namespace {

// errno is described at once: the closing of the file and the building of
// the message could change it.
Failure read_whole_file(const char* path, std::string& bytes)
{
    // Fd closes the file on every return path, and O_CLOEXEC keeps the descriptor out of programs
    // this process later executes.
    const Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return describe_errno(errno);
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
        // Only a zero read ends the loop. A short read is simply appended and followed by another,
        // so no file size is needed beforehand.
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

// A table may be written with keys or as an array in field order; both
// forms answer here, and anything else (or a short array) has no fields.
const toml::node* field(const toml::node* section, std::string_view key, std::size_t position)
{
    // An absent table gives null here, which take later reports as "missing" for each of its keys.
    if (section == nullptr) {
        return nullptr;
    }
    if (const toml::table* table = section->as_table()) {
        return table->get(key);
    }
    // With `paths = ["/a", "/b"]`, position 1 yields "/b" for htmlpath; the key's name plays no
    // part.
    if (const toml::array* array = section->as_array()) {
        return array->get(position);
    }
    return nullptr;
}

// An empty Failure adds nothing, so the caller can pass every result through without testing it.
void note(std::vector<std::string>& reasons, std::string_view name, const Failure& refused)
{
    if (refused) {
        reasons.push_back(std::string(name) + ": " + *refused);
    }
}

// Row order is part of the file format. Rows of one table must stay adjacent, because table_names
// and map_document compare a row only with the one before it. Moving a row, or inserting one
// before others of its table, changes what an array-form table means, and an added row makes a key
// that existing files must supply.
constexpr SettingsKey keys[] = {
    {.table = "connection",
     .name = "port",
     .place = at<&Settings::connection, &Connection::port>,
     .rule = {.low = 0, .high = 65535},
     .meaning = "The HTTPS port of the web server."},
    {.table = "paths",
     .name = "savepath",
     .place = at<&Settings::paths, &Paths::savepath>,
     .meaning = "The web server's directory for its accounts file and its state."},
    {.table = "paths",
     .name = "htmlpath",
     .place = at<&Settings::paths, &Paths::htmlpath>,
     .meaning = "The directory of the page the web server serves."},
    {.table = "files",
     .name = "nft",
     .place = at<&Settings::files, &Files::nft>,
     .meaning = "The program that checks a candidate ruleset."},
    {.table = "files",
     .name = "test",
     .place = at<&Settings::files, &Files::test>,
     .meaning = "The candidate ruleset file: the web server writes it, then it is checked and copied."},
    {.table = "files",
     .name = "conf",
     .place = at<&Settings::files, &Files::conf>,
     .meaning = "The live ruleset file, target of the copy."},
    {.table = "files",
     .name = "webserver",
     .place = at<&Settings::files, &Files::webserver>,
     .meaning = "The web-server program, started as the child."},
    {.table = "files",
     .name = "tlskey",
     .place = at<&Settings::files, &Files::tlskey>,
     .meaning = "The TLS private key of the web server."},
    {.table = "files",
     .name = "tlscert",
     .place = at<&Settings::files, &Files::tlscert>,
     .meaning = "The TLS certificate of the web server."},
    {.table = "commands",
     .name = "reload",
     .place = at<&Settings::commands, &Commands::reload>,
     .meaning = "The command run after the copy."},
};
// Evaluated at compile time, so a row that fails the check stops the build. The port's upper
// bound, 65535, is the largest value its 16-bit field holds.
static_assert(ranges_fit<Settings>(keys));

// Every key is required.
Failure take(const SettingsKey& key, const toml::node* node, Settings& taken)
{
    // Null covers an absent table, an absent key, an array too short and a section of the wrong
    // kind alike.
    if (node == nullptr) {
        return "missing";
    }
    return take_key(key, *node, taken);
}

// The tables in file order, each once.
std::vector<std::string_view> table_names()
{
    std::vector<std::string_view> tables;
    for (const SettingsKey& key : keys) {
        // Comparing with the last name is enough while rows are grouped: the ten rows give
        // connection, paths, files, commands.
        if (tables.empty() || tables.back() != key.table) {
            tables.push_back(key.table);
        }
    }
    return tables;
}

bool is_table_read(std::string_view table)
{
    return std::any_of(std::begin(keys), std::end(keys),
                       [&](const SettingsKey& key) { return key.table == table; });
}

bool is_key_read(std::string_view table, std::string_view name)
{
    return std::any_of(std::begin(keys), std::end(keys),
                       [&](const SettingsKey& key) { return key.table == table && key.name == name; });
}

void note_ignored(const toml::table& root, std::vector<std::string>& ignored)
{
    for (const auto& [table, node] : root) {
        // An unknown top-level name is listed once, without looking at the keys inside it.
        if (!is_table_read(table.str())) {
            ignored.emplace_back(table.str());
            continue;
        }
        // A table in array form has no key names to compare, so nothing inside it is listed.
        if (const toml::table* names = node.as_table()) {
            for (const auto& [name, value] : *names) {
                if (!is_key_read(table.str(), name.str())) {
                    ignored.push_back(std::string(table.str()) + "." + std::string(name.str()));
                }
            }
        }
    }
}

// A file refused for one reason that stops the reading.
SettingsDocument refused(std::string reason)
{
    // The untouched document already holds the default settings and no root, so only the reason
    // has to be added.
    SettingsDocument document;
    document.check.reasons.push_back(std::move(reason));
    return document;
}

SettingsCheck map_document(const toml::table& root)
{
    // Every field is looked at, so that a checker can list every reason;
    // the record is only taken when no field was refused.
    SettingsCheck check;
    auto& why = check.reasons;
    for (std::string_view table : table_names()) {
        const toml::node* section = root.get(table);
        // A value such as `paths = 1.5` is named here once, and its keys are then also reported as
        // missing below. An absent table gets no line of its own, only those of its keys.
        if (section != nullptr && !section->is_table() && !section->is_array()) {
            why.push_back(std::string(table) + ": must be a table, not " + toml_kind_name(*section));
        }
    }
    std::size_t position = 0;
    for (std::size_t row = 0; row < std::size(keys); ++row) {
        const SettingsKey& key = keys[row];
        // The position restarts at 0 when the table name changes: connection.port is 0, savepath
        // 0, htmlpath 1, nft 0 and so on up to tlscert 5, then reload 0. Testing `row > 0` first
        // keeps row 0 from reading before the array.
        position = row > 0 && keys[row - 1].table == key.table ? position + 1 : 0;
        // Accepted values go straight into check.settings, so the record can be partly filled when
        // a later key is refused.
        note(why, key_name(key), take(key, field(root.get(key.table), key.name, position), check.settings));
    }
    // Puts back the defaults, so a caller never gets a mix of file values and defaults.
    if (!why.empty()) {
        check.settings = Settings{};
    }
    // Runs for refused files as well, and has no influence on the verdict.
    note_ignored(root, check.ignored);
    return check;
}

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const SettingsKey> settings_keys()
{
    return keys;
}

std::string settings_toml(const Settings& settings)
{
    return keys_toml(settings_keys(), settings);
}

Settings get_settings()
{
    return load_settings_file("/etc/fenceloom");
}

// The reasons are dropped here; a caller that has to tell a refused file from one that spells out
// the defaults needs check_settings_file.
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
    return read_settings_document(path).check;
}

SettingsCheck check_settings_text(std::string_view text)
{
    return parse_settings_document(text).check;
}

SettingsDocument read_settings_document(const char* path)
{
    // Turns exceptions such as a failed allocation into a refusal, so the loaders fall back to
    // defaults instead of throwing.
    try {
        std::string bytes;
        if (Failure f = read_whole_file(path, bytes)) {
            return refused(std::string("cannot read ") + path + ": " + *f);
        }
        // Checked before parsing, so a bad byte gets this plain message rather than a TOML error.
        if (!is_utf8(bytes)) {
            return refused("the file is not valid UTF-8");
        }
        // The parsed table owns its strings, so it may outlive the local `bytes`.
        return parse_settings_document(bytes);
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

// The parser skips a byte-order mark at the start on its own, and reports
// every TOML error (duplicate keys, 64-bit overflow) by throwing.
SettingsDocument parse_settings_document(std::string_view text)
{
    try {
        SettingsDocument document;
        document.root = toml::parse(text);
        // Reads the root already stored in the document. A file that parses but is refused here
        // still returns its root, so another program can read its own table from it.
        document.check = map_document(*document.root);
        // toml::parse_error is itself a std::exception, so its handler has to come first or the
        // line and column would be lost.
        return document;
    } catch (const toml::parse_error& e) {
        const toml::source_position at = e.source().begin;
        return refused("TOML error at line " + std::to_string(at.line) + ", column " +
                       std::to_string(at.column) + ": " + std::string(e.description()));
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

}  // namespace fenceloom
