// SPDX-License-Identifier: GPL-3.0-or-later
// Password hashing for the accounts file, through the system's libcrypt:
// yescrypt, the scheme Debian uses for /etc/shadow, in crypt's own form
//     $y$PARAMS$SALT$HASH
// Hashes of the earlier form
//     pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX   (PBKDF2-HMAC-SHA256)
// still verify; `fenceloom-user passwd` replaces them, since the web server
// cannot write the accounts file.
#pragma once

#include "failure.h"

#include <crypt.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fenceloom {

// Longer passwords are refused when set and never match when checked:
// libcrypt takes no more.
inline constexpr std::size_t max_password_bytes = CRYPT_MAX_PASSPHRASE_SIZE - 1;
// Counted in characters (UTF-8 code points), not bytes.
inline constexpr std::size_t min_password_characters = 12;

// Why `password` cannot be set: empty, shorter than the minimum, longer
// than the maximum, or holding a NUL byte, which crypt cannot take.
Failure check_new_password(std::string_view password);

// A fresh setting (salt and libcrypt's default cost) and the stored form of
// `password`, which the caller has already held to max_password_bytes. A
// failure of libcrypt is a stop: there is no safe way on.
std::string hash_password(std::string_view password);

// True when `password` gives the hash in `stored`, compared in constant
// time. Malformed stored text, costs outside what the tools make, NUL bytes
// and over-long passwords give false.
bool verify_password(std::string_view stored, std::string_view password);

// True for a hash of the earlier form.
bool needs_rehash(std::string_view stored);

// The stored form of a random password nobody knows, made once with the
// same setting as any new hash: checked against when the account name is
// unknown, so that an unknown name costs the same time as a wrong password.
const std::string& decoy_hash();

}  // namespace fenceloom
