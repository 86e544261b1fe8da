// The optional [web] table of /etc/fenceloom: what only the web server
// reads. The supervisor ignores the table, so a mistake in it cannot change
// the supervisor's settings; it stops the web server instead, with one line
// naming the key.
#pragma once

#include "fatal.h"

#include <cstddef>
#include <string>
#include <string_view>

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
    int idle_timeout_seconds = 10;

    bool operator==(const WebSettings&) const = default;
};

// Reads [web] from the settings file at `path`. A missing file or a missing
// table leaves the defaults; any key that is unknown, of the wrong type or
// out of bounds is a failure that names it.
Failure read_web_settings(const char* path, WebSettings& out);
Failure web_settings_from_text(std::string_view text, WebSettings& out);
