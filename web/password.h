// Password hashing for the accounts file: PBKDF2-HMAC-SHA256 with a salt
// per account, in the stored form
//     pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int password_iterations = 600000;
// Longer passwords are refused when set and never match when checked.
inline constexpr std::size_t max_password_bytes = 1024;

// A fresh salt and the stored form of `password`, which the caller has
// already held to max_password_bytes. A failure of the random source or of
// the derivation is a fatal stop: there is no safe way on.
std::string hash_password(std::string_view password);

// True when `password` derives the hash in `stored`. Malformed stored text,
// iteration counts outside sane bounds and over-long passwords give false.
bool verify_password(std::string_view stored, std::string_view password);

// The stored form of a random password nobody knows, made once: checked
// against when the account name is unknown, so that an unknown name costs
// the same time as a wrong password.
const std::string& decoy_hash();
