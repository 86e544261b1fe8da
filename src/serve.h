// SPDX-License-Identifier: GPL-3.0-or-later
// Serving the web server's requests: the SIGTERM flag and the command loop
// that ties the pipe protocol to run_install.
#pragma once

#include "channel.h"
#include "key_page.h"
#include "settings.h"

#include <atomic>
#include <string>

namespace fenceloom {

// Set by every SIGTERM once the handler is installed; never reset.
extern std::atomic<bool> term_flag;

// SA_RESTART, so a SIGTERM never cuts a read or write short: it is acted on
// between requests. A refusal by the system is a fatal stop.
void install_term_handler();

// Serves requests until term_flag is found set before a read. Every failure
// on the channel is a fatal stop, so it only ever returns normally.
void run_command_loop(const Settings& settings, const ChannelKeys& keys, ServerChannel& channel,
                      std::string& line);

}  // namespace fenceloom
