// SPDX-License-Identifier: GPL-3.0-or-later
// The small pieces the web side's files, tokens and records are made of:
// the folder of a path, a whole write from a file's start, SHA-256, random
// bytes as hex, a secret wiped however its scope is left, and the time
// written into records.
#pragma once

#include "failure.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fenceloom {

// The folder `path` is in: "." for a bare name, "/" for a name at the root.
std::string parent_of(const std::string& path);

// Writes all of `bytes` at the start of `fd`, over what is there, through
// short writes and EINTR; what lies past them is left as it was. The
// failure is the errno of the write that failed.
Failure write_from_start(int fd, std::string_view bytes);

// The SHA-256 digest, 32 raw bytes, of `parts` one after the other. A
// failure here means the library cannot work at all, and gives up.
std::string sha256(std::initializer_list<std::string_view> parts);

// `count` fresh random bytes as lowercase hex, the bytes wiped after.
Failure random_hex(std::size_t count, std::string& hex);

// Owns a secret and wipes it however the scope is left.
template <typename Bytes> struct Wiped {
    Bytes bytes{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// "2026-12-18T03:22:00Z"
std::string iso_time(long long unix_seconds);

}  // namespace fenceloom
