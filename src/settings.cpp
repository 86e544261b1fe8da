#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "fd.h"
#include "io.h"
#include "text.h"

namespace {

std::optional<std::string> read_whole_file(const char* path)
{
    const Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
        if (got == 0) {
            return bytes;
        }
        if (got < 0) {
            // A directory opens fine and only fails here, with EISDIR.
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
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
// convert, letting a whole-numbered float through as a port.
bool take_text(const toml::node* node, std::string& out)
{
    const toml::value<std::string>* text = node ? node->as_string() : nullptr;
    if (text == nullptr) {
        return false;
    }
    out = text->get();
    return true;
}

bool take_port(const toml::node* node, std::uint16_t& out)
{
    const toml::value<std::int64_t>* number = node ? node->as_integer() : nullptr;
    if (number == nullptr || number->get() < 0 || number->get() > 65535) {
        return false;
    }
    out = static_cast<std::uint16_t>(number->get());
    return true;
}

Settings map_document(const toml::table& root)
{
    const toml::node* connection = root.get("connection");
    const toml::node* paths = root.get("paths");
    const toml::node* files = root.get("files");
    const toml::node* commands = root.get("commands");

    // Every field is overwritten on success, so no default survives in it.
    Settings taken;
    const bool complete = take_port(field(connection, "port", 0), taken.connection.port) &&
                          take_text(field(paths, "savepath", 0), taken.paths.savepath) &&
                          take_text(field(paths, "htmlpath", 1), taken.paths.htmlpath) &&
                          take_text(field(files, "nft", 0), taken.files.nft) &&
                          take_text(field(files, "test", 1), taken.files.test) &&
                          take_text(field(files, "conf", 2), taken.files.conf) &&
                          take_text(field(files, "webserver", 3), taken.files.webserver) &&
                          take_text(field(files, "tlskey", 4), taken.files.tlskey) &&
                          take_text(field(files, "tlscert", 5), taken.files.tlscert) &&
                          take_text(field(commands, "reload", 0), taken.commands.reload);
    return complete ? taken : Settings{};
}

}  // namespace

Settings get_settings()
{
    return load_settings_file("/etc/fenceloom");
}

Settings load_settings_file(const char* path)
{
    try {
        const std::optional<std::string> bytes = read_whole_file(path);
        if (!bytes || !is_utf8(*bytes)) {
            return Settings{};
        }
        return settings_from_text(*bytes);
    } catch (const std::exception&) {
        return Settings{};
    }
}

// The parser skips a byte-order mark at the start on its own, and reports
// every TOML error (duplicate keys, 64-bit overflow) by throwing.
Settings settings_from_text(std::string_view text)
{
    try {
        return map_document(toml::parse(text));
    } catch (const std::exception&) {
        return Settings{};
    }
}
