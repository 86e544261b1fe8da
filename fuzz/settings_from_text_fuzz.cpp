// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as the settings file. The record must be all or nothing: exactly
// the defaults, or every one of the ten values as the document holds it. The
// expected record is worked out here through the parser's lookup-by-path
// interface, not through the mapping code under test.

#include "fuzz_check.h"
#include "settings.h"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace fenceloom;

namespace {

// A section may be a table (looked up by key) or an array (by position);
// anything else yields an empty view and so no value.
toml::node_view<const toml::node> value_at(const toml::table& root, std::string_view section,
                                           std::string_view key, std::size_t position)
{
    const toml::node_view<const toml::node> holder = root[section];
    return holder.is_array() ? holder[position] : holder[key];
}

std::optional<Settings> settings_in(const toml::table& root)
{
    const std::optional<std::int64_t> port =
        value_at(root, "connection", "port", 0).value_exact<std::int64_t>();
    const auto text = [&](std::string_view section, std::string_view key, std::size_t position) {
        return value_at(root, section, key, position).value_exact<std::string>();
    };
    const auto savepath = text("paths", "savepath", 0);
    const auto htmlpath = text("paths", "htmlpath", 1);
    const auto nft = text("files", "nft", 0);
    const auto test = text("files", "test", 1);
    const auto conf = text("files", "conf", 2);
    const auto webserver = text("files", "webserver", 3);
    const auto tlskey = text("files", "tlskey", 4);
    const auto tlscert = text("files", "tlscert", 5);
    const auto reload = text("commands", "reload", 0);
    if (!port || *port < 0 || *port > 65535 || !savepath || !htmlpath || !nft || !test || !conf ||
        !webserver || !tlskey || !tlscert || !reload)
        return std::nullopt;
    Settings s;
    s.connection.port = static_cast<std::uint16_t>(*port);
    s.paths = {*savepath, *htmlpath};
    s.files = {*nft, *test, *conf, *webserver, *tlskey, *tlscert};
    s.commands.reload = *reload;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Settings got = settings_from_text(text);

    std::optional<toml::table> document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error&) {
        check(got == Settings{}, "a document that does not parse gives exactly the defaults");
        return 0;
    }
    const std::optional<Settings> from_file = settings_in(*document);
    check(got == from_file.value_or(Settings{}),
          "the record is every value of a complete document, or else exactly the defaults");
    return 0;
}
