// SPDX-License-Identifier: GPL-3.0-or-later
// The pipe protocol between the supervisor and the web server, both
// directions: the key and IV lines the supervisor sends first, request lines
// (a command under AES-256-CBC, in hex) from the web server, and response
// lines (the response text in hex) back. Plain functions on the raw key and
// IV arrays, so that each side keeps its key material where it wants it.
#pragma once

#include "failure.h"
#include "hex.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fenceloom {

// The 32-byte key, and the 32-byte IV value of which the cipher takes the
// first 16 bytes.
using KeyBytes = std::array<unsigned char, 32>;

// 64 lowercase hex digits and "\n": a key line or an IV line.
using KeyLine = std::array<char, 65>;

inline std::string_view line_text(const KeyLine& line)
{
    return {line.data(), line.size()};
}

// Writes the key line of `bytes` in place, without a copy on the heap.
void write_key_line(const KeyBytes& bytes, KeyLine& line);

// Reads a key line as it arrived (with its line feed, empty at the end of
// the stream) into `bytes`. `name` ("key line", "IV line") names it in the
// failure.
Failure parse_key_line(std::string_view name, std::string_view line, KeyBytes& bytes);

// AES-256-CBC with PKCS#7 padding under `key` and the first 16 bytes of
// `iv`, in either direction. A ciphertext that is not whole blocks or whose
// padding is wrong fails with OpenSSL's description.
Failure encrypt_command(const KeyBytes& key, const KeyBytes& iv, std::string_view command,
                        std::string& ciphertext);
Failure decrypt_command(const KeyBytes& key, const KeyBytes& iv, std::string_view ciphertext,
                        std::string& command);

// The ciphertext as lowercase hex digits and one "\n".
std::string encode_request_line(std::string_view ciphertext);

// The ciphertext carried by a request line: white space trimmed at both
// ends, then an even number of hex digits. The length is judged before any
// digit, so an odd line always fails as odd_length.
std::optional<HexError> decode_request_line(std::string_view line, std::string& ciphertext);

std::string describe_decode_error(const HexError& error);

// The response text as lowercase hex digits and one "\n".
std::string encode_response_line(std::string_view response);

// A response line as it arrived (with its line feed, empty at the end of the
// stream): exactly hex digits and "\n".
Failure decode_response_line(std::string_view line, std::string& response);

}  // namespace fenceloom
