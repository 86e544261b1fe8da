// The web server's log: one line per event on standard error, which the
// service manager keeps in the journal. Never passwords, tokens or keys.
#pragma once

#include <string_view>

void journal(std::string_view line);
