// The pipe protocol with the web server: the per-run key material, the
// SIGTERM flag, request decoding and decryption, response encoding, and the
// command loop that ties them to run_install.
#pragma once

#include "failure.h"
#include "fd.h"
#include "hex.h"
#include "io.h"
#include "settings.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace fenceloom {

// 64 lowercase hex digits and "\n": the form in which the web server reads
// the key and the IV value.
using KeyLine = std::array<char, 65>;

inline std::string_view line_text(const KeyLine& line)
{
    return {line.data(), line.size()};
}

// Arrays only, so that every byte of the key material lives inside the
// record and none of it in blocks of the heap.
struct ChannelKeys {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 32> iv{};  // the cipher uses the first 16 bytes
    KeyLine key_line{};
    KeyLine iv_line{};
};

// Initialises OpenSSL and draws key then iv from its private generator into
// a record on a page of its own. The page is left out of core dumps and,
// where the memory-lock limit allows, locked out of swap; a refused lock is
// passed over in silence (see channel.cpp). It stays mapped for the rest of
// the process: the supervisor calls this once. A failure is a fatal stop.
ChannelKeys& draw_channel_keys();

// Overwrites every copy of the key material the record holds.
void wipe_channel_keys(ChannelKeys& keys);

struct ServerChannel {
    pid_t child = -1;   // never waited for and never signalled
    Fd writer;          // the web server's standard input, unbuffered
    LineReader reader;  // the web server's standard output
};

// Set by every SIGTERM once the handler is installed; never reset.
extern std::atomic<bool> term_flag;

// SA_RESTART, so a SIGTERM never cuts a read or write short: it is acted on
// between requests. A refusal by the system is a fatal stop.
void install_term_handler();

// Writes the whole line to the web server; a failure is a fatal stop.
void send_line(ServerChannel& channel, std::string_view line);

// Reads the next line into `line`; a failure is a fatal stop with
// "read_line failed".
void receive_line(ServerChannel& channel, std::string& line);

// The ciphertext carried by a request line: white space trimmed at both
// ends, then an even number of hex digits. The length is judged before any
// digit, so an odd line always fails as odd_length.
std::optional<HexError> decode_request_line(std::string_view line, std::string& ciphertext);

std::string describe_decode_error(const HexError& error);

// AES-256-CBC with PKCS#7 padding under `key` and the first 16 bytes of `iv`.
Failure decrypt_command(const ChannelKeys& keys, std::string_view ciphertext, std::string& plaintext);

// The response text as lowercase hex digits and one "\n".
std::string encode_response_line(std::string_view response);

// Serves requests until term_flag is found set before a read. Every failure
// on the channel is a fatal stop, so it only ever returns normally.
void run_command_loop(const Settings& settings, const ChannelKeys& keys, ServerChannel& channel,
                      std::string& line);

}  // namespace fenceloom
