// SPDX-License-Identifier: GPL-3.0-or-later
// API tokens: long random strings that automation presents as
// "Authorization: Bearer TOKEN" in place of an account's password. The file
// savepath/tokens holds one "NAME:LABEL:CREATED:EXPIRES:SHA256" line per
// token, ":read-only" added for a token that may only read (a line
// without it, as every file before read-only tokens has, is a full
// token), written only by fenceloom-user (as root) and read by the web
// server. Only the SHA-256 of a token is kept: a token carries 256 random
// bits, so, unlike a password, it needs no slow hash to resist guessing.
#pragma once

#include "failure.h"
#include "settings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace fenceloom {

struct Token {
    std::string account;
    std::string label;
    long long created = 0;  // Unix seconds
    long long expires = 0;  // Unix seconds; 0 for never
    std::string hash;       // 64 lowercase hex digits of SHA-256(token)
    // May read (the ruleset, the history, its session, /metrics) and
    // change nothing: what a monitoring system holds.
    bool read_only = false;
};

inline constexpr std::size_t tokens_file_limit = 1 << 20;

// [A-Za-z0-9_.-]{1,64}: a label names a token to its owner and appears in
// the history and the log.
bool valid_token_label(std::string_view label);

// What a token given by the administrator must look like: 43 to 128 of
// A-Z a-z 0-9 _ -, enough room for 256 bits in base64url or hex and
// nothing that needs quoting in a header or a shell.
bool valid_token_text(std::string_view token);

// A fresh token: "flt_" and 64 hex digits of the system's random source.
Failure new_token(std::string& token);

std::string token_hash(std::string_view token);

// A missing file gives an empty list and no failure. A file over the limit,
// a symbolic link, or a malformed line (named by its number) is a failure,
// and `tokens` is then empty.
Failure read_tokens(const std::string& path, std::vector<Token>& tokens);

// Replaces the file whole: owner root, group `group`, mode 0640, like the
// accounts file beside it.
Failure write_tokens(const std::string& path, const std::vector<Token>& tokens, gid_t group);

std::string tokens_path(const Settings& settings);

enum class TokenState { unknown, expired, valid };

struct TokenCheck {
    TokenState state = TokenState::unknown;
    std::string account;
    std::string label;
    bool read_only = false;
};

// Looks `presented` up by its hash, comparing against every entry in
// constant time, so that the answer's timing tells nothing about how
// close a guess came. `now` is Unix seconds.
TokenCheck check_token(const std::vector<Token>& tokens, std::string_view presented, long long now);

}  // namespace fenceloom
