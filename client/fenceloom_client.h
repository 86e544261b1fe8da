// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's side of the fenceloom channel.
//
// fenceloom starts the web server with a pipe on its standard input and one
// on its standard output. It first writes two lines, the key line and the
// IV line (64 hex digits and a line feed each), then waits for "OK\n". From
// then on the web server writes request lines: an AES-256-CBC ciphertext of
// the command under the key and the first 16 bytes of the IV value, in hex,
// ended by a line feed. fenceloom answers "install" with a response line,
// the response text in hex: "OK", or the error text of the step that failed.
// Any other command is ignored and gets no answer.
//
// Link with -lfenceloom_client -lfenceloom_wire -lcrypto (pkg-config:
// fenceloom_client).
#pragma once

#include "fenceloom_failure.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fenceloom {

// The key material and both pipe ends, private to the library.
struct ChannelState;

// An open channel to the supervisor. It owns both descriptors it was opened
// on and closes them when it is destroyed; the supervisor sees that as the
// end of the conversation. One request at a time: a server that handles
// requests on several threads must serialise its calls.
struct Channel {
    std::unique_ptr<ChannelState> state;

    Channel();
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();  // wipes the key material
};

// Reads the key line and the IV line from `in_fd`, checks that each is
// exactly 64 hex digits and a line feed, and answers "OK\n" on `out_fd`.
// A web server calls this first, with 0 and 1, before it writes anything
// else to its standard output. On failure nothing is written and both
// descriptors are closed: the supervisor, still waiting for the handshake,
// sees the end of the stream and reports the web server as failed.
Failure open_channel(int in_fd, int out_fd, Channel& channel);

// Encrypts `command` and writes it as one request line.
Failure send_command(Channel& channel, std::string_view command);

// Reads one response line and decodes it into `response`.
Failure read_response(Channel& channel, std::string& response);

// Asks the supervisor to install the candidate ruleset file it is configured
// with. `response` is "OK", or the text of the first step that complained
// (for a rejected ruleset, nft's own error message).
Failure request_install(Channel& channel, std::string& response);

// The supervisor looks at SIGTERM only between requests, and a signal does
// not cut short its wait for the next one. A web server that is stopped
// together with the supervisor (a service manager signals the supervisor
// first, then every other process of the service) calls this on its way
// out: the supervisor ignores the command, finds SIGTERM noted, and ends its
// run cleanly with status 0 instead of meeting the end of the stream, which
// it treats as a fatal error.
Failure send_farewell(Channel& channel);

}  // namespace fenceloom
