// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel.h"

#include "failure.h"
#include "fatal.h"

namespace fenceloom {

// Adds no line feed, so `line` must already end with one.
void send_line(ServerChannel& channel, std::string_view line)
{
    if (Failure f = write_all(channel.writer.get(), line))
        fatal_stop(step_failed, "writing to the web server: " + *f);
}

void receive_line(ServerChannel& channel, std::string& line)
{
    // read_line appends, and the end of the stream is no failure: `line` then stays as it was.
    if (Failure f = read_line(channel.reader, line))
        fatal_stop("read_line failed", *f);
}

}  // namespace fenceloom
