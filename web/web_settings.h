// The optional [web] table of /etc/fenceloom: what only the web server
// reads. The supervisor ignores the table, so a mistake in it cannot change
// the supervisor's settings; it stops the web server instead, with one line
// naming the key.
#pragma once

#include "fatal.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
    // Connections held at once, in all and from one client address; beyond
    // them a new connection is closed at once, never queued.
    int max_connections = 512;
    int max_connections_per_address = 32;
    // Where a candidate's include statements may point.
    std::vector<std::string> include_dirs = {"/etc/nftables.d"};

    bool operator==(const WebSettings&) const = default;
};

// Reads [web] from the settings file at `path`. A missing file or a missing
// table leaves the defaults; any key that is unknown, of the wrong type or
// out of bounds is a failure that names it.
Failure read_web_settings(const char* path, WebSettings& out);
Failure web_settings_from_text(std::string_view text, WebSettings& out);
