// SPDX-License-Identifier: GPL-3.0-or-later
// The optional [web] table of /etc/fenceloom: what only the web server
// reads. The supervisor ignores the table, so a mistake in it cannot change
// the supervisor's settings; it stops the web server instead, with one line
// naming the key.
#pragma once

#include "failure.h"
#include "key_table.h"
#include "settings.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct WebSettings {
    // Loopback only: the page is reached through an SSH tunnel unless the
    // operator opens it up on purpose.
    std::string listen = "127.0.0.1";
    // A user of its own, never a shared one such as nobody.
    std::string user = "fenceloom";
    int confirm_seconds = 60;
    int session_idle_seconds = 900;
    int history_keep = 100;
    std::size_t max_body_bytes = 1048576;
    // How long a kept-alive connection may sit between requests.
    int idle_timeout_seconds = 10;
    // The whole TLS handshake and request head must arrive within this.
    int header_timeout_seconds = 10;
    // A signed-in session ends this long after sign-in, however busy.
    int session_max_seconds = 43200;
    // Connections held at once, in all and from one client (an address
    // prefix); beyond them a new connection takes the place of the one idle
    // longest, and is closed at once when none is idle, never queued.
    int max_connections = 512;
    int max_connections_per_address = 32;
    // Where a candidate's include statements may point.
    std::vector<std::string> include_dirs = {"/etc/nftables.d"};

    bool operator==(const WebSettings&) const = default;
};

// One key of [web]. Every key is optional: one the file leaves out keeps
// its default.
using WebKey = KeyRow<WebSettings>;

// Every key of [web], in the order the manual page lists them.
std::span<const WebKey> web_settings_keys();

// Everything /etc/fenceloom holds for the web side, from one read of it.
struct AllSettings {
    // The four tables as the supervisor judges them; the supervisor keeps
    // quiet about the reasons, so the web side logs them.
    SettingsCheck check;
    WebSettings web;
    // Every reason [web] is refused, in key name order ("web.KEY ..."); the
    // web server stops on the first rather than guess.
    std::vector<std::string> web_reasons;
    Failure web_refused;
};
AllSettings read_all_settings(const char* path);

// [web] alone from settings text. Text that is not TOML or has no [web]
// table leaves the defaults; any key that is unknown, of the wrong type or
// out of bounds is a failure that names it, and `out` is left as it was.
Failure web_settings_from_text(std::string_view text, WebSettings& out);

}  // namespace fenceloom
