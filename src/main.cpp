// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom: starts the firewall web server as its child, hands it a fresh
// key over a pipe, and installs candidate rulesets when it asks.

#include "channel.h"
#include "fatal.h"
#include "io.h"
#include "key_page.h"
#include "process.h"
#include "serve.h"
#include "settings.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fenceloom {

namespace {

// The web server inherits descriptors 0-2 and the diagnostics go to 2, so
// each must be open on something before anything else happens. Too early
// for the fatal stop, which needs standard error itself.
void open_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd)
            std::abort();
    }
}

// A web server that goes away must turn our next write into an error we
// report, not a signal that ends us silently.
void ignore_sigpipe()
{
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        std::abort();
}

ServerChannel launch_webserver(const std::string& program)
{
    PipedProgram launched;
    if (Failure f = launch_piped(program, launched))
        fatal_stop("failed to execute process", *f);
    ServerChannel channel;
    channel.child = launched.pid;
    channel.writer = std::move(launched.stdin_writer);
    channel.reader.fd = std::move(launched.stdout_reader);
    return channel;
}

void report_rejected_handshake(const std::string& line)
{
    std::string message = "Webserver failed to initialize: " + line + "\n";
    if (Failure f = write_all(STDERR_FILENO, message))
        fatal_stop("failed printing to stderr", *f);
}

// Closing our ends is all the web server hears of the end: its standard input
// reaches end of file. It is left running, neither waited for nor signalled.
void release(std::string& line, ServerChannel& channel, ChannelKeys& keys)
{
    line = std::string();
    channel.reader.buffer.reset();
    channel.writer.reset();
    channel.reader.fd.reset();
    wipe_channel_keys(keys);
}

}  // namespace

}  // namespace fenceloom

int main()
{
    using namespace fenceloom;

    open_standard_streams();
    ignore_sigpipe();

    ChannelKeys& keys = draw_channel_keys();
    const Settings settings = get_settings();

    ServerChannel channel = launch_webserver(settings.files.webserver);
    send_line(channel, line_text(keys.key_line));
    send_line(channel, line_text(keys.iv_line));

    install_term_handler();
    std::string line;
    receive_line(channel, line);
    if (line == "OK\n")
        run_command_loop(settings, keys, channel, line);
    else
        report_rejected_handshake(line);

    release(line, channel, keys);
    return 0;
}
