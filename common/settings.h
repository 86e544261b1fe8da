// The supervisor's configuration: built-in defaults, replaced as a whole by
// the TOML file at a fixed path when that file is complete and well typed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Connection {
    std::uint16_t port = 1969;

    bool operator==(const Connection&) const = default;
};

struct Paths {
    std::string savepath = "/var/lib/fenceloom";
    std::string htmlpath = "/opt/fenceloom/html";

    bool operator==(const Paths&) const = default;
};

struct Files {
    std::string nft = "/usr/sbin/nft";
    std::string test = "/tmp/nftables.conf";
    std::string conf = "/etc/nftables.conf";
    std::string webserver = "/opt/fenceloom/sbin/webserver";
    std::string tlskey = "/opt/fenceloom/tls/nftables.key";
    std::string tlscert = "/opt/fenceloom/tls/nftables.crt";

    bool operator==(const Files&) const = default;
};

struct Commands {
    std::string reload = "systemctl reload nftables";

    bool operator==(const Commands&) const = default;
};

struct Settings {
    Connection connection;
    Paths paths;
    Files files;
    Commands commands;

    bool operator==(const Settings&) const = default;
};

// Loads /etc/fenceloom. Never fails and never says a word: a file that cannot
// be read or does not map completely onto Settings yields the defaults.
Settings get_settings();

// The same rules applied to a given file, and to text already in memory;
// separate only so that tests and the fuzzer can reach them.
Settings load_settings_file(const char* path);
Settings settings_from_text(std::string_view text);

// What the rules made of a file: the record taken (the defaults when any
// reason was found) and every reason the file was refused, in file order of
// the fields. The loaders above are these with the reasons dropped, so a
// checker that prints them judges a file exactly as the supervisor does.
struct SettingsCheck {
    Settings settings;
    std::vector<std::string> reasons;
    // What the supervisor does not read, such as a [web] table for the web
    // server or a misspelt key: top-level names, and table.key inside the
    // four tables, in name order. Never a reason to refuse the file.
    std::vector<std::string> ignored;
};
SettingsCheck check_settings_file(const char* path);

// A TOML basic string that holds `text` exactly (control characters
// escaped), for writing a settings value back out or showing it.
std::string toml_quote(std::string_view text);
SettingsCheck check_settings_text(std::string_view text);
