// SPDX-License-Identifier: GPL-3.0-or-later
// A web server reduced to its handshake and one request, built only from
// the installed header and libraries.
#include <fenceloom_client.h>

#include <cstdio>

int main()
{
    fenceloom::Channel channel;
    if (fenceloom::Failure f = fenceloom::open_channel(0, 1, channel)) {
        std::fprintf(stderr, "%s\n", f->c_str());
        return 1;
    }
    if (fenceloom::Failure f = fenceloom::send_command(channel, "install")) {
        std::fprintf(stderr, "%s\n", f->c_str());
        return 1;
    }
    return 0;
}
