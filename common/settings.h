// SPDX-License-Identifier: GPL-3.0-or-later
// The supervisor's configuration: built-in defaults, replaced as a whole by
// the TOML file at a fixed path when that file is complete and well typed.
// Each key is one row of settings_keys(), which the reader, the checker's
// printer and the manual page all follow.
#pragma once

#include "key_table.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct Connection {
    // The web server's HTTPS port; the supervisor itself never listens.
    std::uint16_t port = 1969;

    bool operator==(const Connection&) const = default;
};

struct Paths {
    // The web server's own directory: the accounts file and its state.
    std::string savepath = "/var/lib/fenceloom";
    // The directory of the page the web server serves.
    std::string htmlpath = "/opt/fenceloom/html";

    bool operator==(const Paths&) const = default;
};

struct Files {
    // The program that checks a candidate, run as `nft -c -f <test>`.
    std::string nft = "/usr/sbin/nft";
    // The candidate ruleset: written by the web server, then checked and
    // copied by the supervisor.
    std::string test = "/tmp/nftables.conf";
    // The live ruleset file, which the candidate is copied over.
    std::string conf = "/etc/nftables.conf";
    // The web server, started by the supervisor as its child.
    std::string webserver = "/opt/fenceloom/sbin/webserver";
    // The web server's TLS private key and certificate.
    std::string tlskey = "/opt/fenceloom/tls/nftables.key";
    std::string tlscert = "/opt/fenceloom/tls/nftables.crt";

    bool operator==(const Files&) const = default;
};

struct Commands {
    // Run after the copy, split at every single space, without a shell.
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

// One key of the four tables. The rows come table by table, and a key's
// place among its table's rows is its place when the table is written as
// an array of values.
using SettingsKey = KeyRow<Settings>;

// Every key, every one required, in file order.
std::span<const SettingsKey> settings_keys();

// Every key as a line `table.key = value`, in row order: valid TOML that
// reads back as `settings`, and what the checker prints of a taken file.
std::string settings_toml(const Settings& settings);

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
SettingsCheck check_settings_text(std::string_view text);

}  // namespace fenceloom
