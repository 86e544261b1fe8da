// SPDX-License-Identifier: GPL-3.0-or-later
#include "fenceloom_client.h"

#include "failure.h"
#include "fd.h"
#include "io.h"
#include "protocol.h"

#include <openssl/crypto.h>

namespace fenceloom {

// Runs the web server's end of the channel: takes in the key and IV lines, answers the handshake,
// then sends encrypted commands and decodes responses. ChannelState holds both descriptors, the
// line buffer and the key material, and a Channel counts as open exactly when it points to one.
// open_channel must succeed before the calls that send or read, and its reader is kept for them,
// so bytes read ahead reach the next response.
struct ChannelState {
    LineReader reader;  // the supervisor's lines, on our standard input
    Fd writer;          // our standard output, read by the supervisor
    KeyBytes key{};
    KeyBytes iv{};  // the cipher takes the first 16 bytes

    ChannelState() = default;
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;
    ~ChannelState()
    {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
    }
};

// unique_ptr needs the complete ChannelState to delete it, and the header only declares that type,
// so these members are defaulted here.
Channel::Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

namespace {

Failure read_key_material(LineReader& reader, std::string_view name, KeyBytes& bytes)
{
    std::string line;
    // Growing during the read would free a smaller block with digits still in it, out of reach of
    // the wipe below.
    line.reserve(std::tuple_size_v<KeyLine>);
    Failure failure;
    if (Failure f = read_line(reader, line))
        failure = "reading the " + std::string(name) + ": " + *f;
    else
        failure = parse_key_line(name, line, bytes);
    OPENSSL_cleanse(line.data(), line.size());
    return failure;
}

// Both lines passed through the read buffer, and a read shorter than an
// earlier one leaves the tail of the earlier one behind its end. Only the
// bytes not read yet may stay, and only when the channel is kept.
void wipe_spent_input(LineReader& reader, bool keep_unread)
{
    char* buffer = reader.buffer.get();
    if (!keep_unread) {
        OPENSSL_cleanse(buffer, line_reader_capacity);
        return;
    }
    // With begin at 130 and end at 150, bytes 130 to 149 stay for the next read_line and the rest
    // is zeroed.
    OPENSSL_cleanse(buffer, reader.begin);
    OPENSSL_cleanse(buffer + reader.end, line_reader_capacity - reader.end);
}

Failure require_open(const Channel& channel)
{
    if (!channel.state)
        return "the channel is not open";
    return std::nullopt;
}

}  // namespace

Failure open_channel(int in_fd, int out_fd, Channel& channel)
{
    auto state = std::make_unique<ChannelState>();
    state->reader.fd = Fd(in_fd);
    state->writer = Fd(out_fd);
    // An earlier channel is dropped before the first read, so a failed reopen leaves this one
    // closed.
    channel.state.reset();
    Failure failure = read_key_material(state->reader, "key line", state->key);
    if (!failure)
        failure = read_key_material(state->reader, "IV line", state->iv);
    wipe_spent_input(state->reader, !failure);
    if (failure)
        return failure;
    if (Failure f = write_all(state->writer.get(), "OK\n"))
        return "writing the handshake line: " + *f;
    // Set only once the handshake is written; on an earlier return the local state closes both
    // descriptors and wipes the keys.
    channel.state = std::move(state);
    return std::nullopt;
}

Failure send_command(Channel& channel, std::string_view command)
{
    if (Failure f = require_open(channel))
        return f;
    std::string ciphertext;
    if (Failure f = encrypt_command(channel.state->key, channel.state->iv, command, ciphertext))
        return "encrypting the command: " + *f;
    const std::string line = encode_request_line(ciphertext);
    if (Failure f = write_all(channel.state->writer.get(), line))
        return "writing a request line: " + *f;
    return std::nullopt;
}

Failure read_response(Channel& channel, std::string& response)
{
    if (Failure f = require_open(channel))
        return f;
    std::string line;
    if (Failure f = read_line(channel.state->reader, line))
        return "reading a response line: " + *f;
    return decode_response_line(line, response);
}

Failure request_install(Channel& channel, std::string& response)
{
    if (Failure f = send_command(channel, "install"))
        return f;
    return read_response(channel, response);
}

// Returns without reading, because no answer comes and a read would wait for one.
Failure send_farewell(Channel& channel)
{
    return send_command(channel, "farewell");
}

}  // namespace fenceloom
