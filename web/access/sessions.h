// SPDX-License-Identifier: GPL-3.0-or-later
// Signed-in sessions: a random token in the cookie, a CSRF value the page
// sends back in a header, and expiry after idle time or, however busy,
// after an absolute lifetime. Only a digest of each
// token is kept, so a lookup takes the same time however much of a guessed
// token is right, and the table holds nothing that could be replayed.
#pragma once

#include "failure.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fenceloom {

struct Session {
    std::string user;
    std::string csrf;
    // The account's stored hash when the session began: a changed password
    // or a removed account ends every session of that account.
    std::string account_hash;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_seen;
};

struct Sessions {
    std::chrono::seconds idle{900};
    std::chrono::seconds max_age{43200};
    std::size_t max_count = 1000;
    std::mutex lock;
    std::unordered_map<std::string, Session> by_digest;
};

// A new session for `user`; `token` is what goes in the cookie.
Failure start_session(Sessions& sessions, const std::string& user, const std::string& account_hash,
                      std::string& token, Session& session);

enum class SessionState { signed_in, unknown, expired };

// Looks up the token and, when it is signed in, counts this request as use.
SessionState find_session(Sessions& sessions, const std::string& token, Session& session);

void end_session(Sessions& sessions, const std::string& token);

// Compares two secrets in time that depends only on their lengths.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace fenceloom
