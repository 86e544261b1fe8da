// SPDX-License-Identifier: GPL-3.0-or-later
// The supervisor's ends of the pipes to the web server, and the line reads
// and writes on them, where every failure is a fatal stop.
#pragma once

#include "fd.h"
#include "io.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace fenceloom {

struct ServerChannel {
    pid_t child = -1;   // never waited for and never signalled
    Fd writer;          // the web server's standard input, unbuffered
    LineReader reader;  // the web server's standard output
};

// Writes the whole line to the web server; a failure is a fatal stop.
void send_line(ServerChannel& channel, std::string_view line);

// Reads the next line into `line`; a failure is a fatal stop with
// "read_line failed".
void receive_line(ServerChannel& channel, std::string& line);

}  // namespace fenceloom
