// SPDX-License-Identifier: GPL-3.0-or-later
#include "sessions.h"

#include "file_crypto.h"

#include <algorithm>

namespace fenceloom {

namespace {

// Keeps signed-in sessions in one table keyed by the digest of their token. Starting, finding and
// ending a session each hash the token before taking the table's lock, then hold that lock until
// they return. No timer runs: expiry is judged when a session is looked up or when a new one needs
// room.
constexpr int token_bytes = 32;

std::string digest_of(const std::string& token)
{
    return sha256({token});
}

bool is_expired(const Sessions& sessions, const Session& session, std::chrono::steady_clock::time_point now)
{
    // Both bounds are inclusive: with idle at 900 s, a session last seen exactly 900 s ago has
    // expired.
    return now - session.last_seen >= sessions.idle || now - session.started >= sessions.max_age;
}

// Expired sessions stay until room is needed, so that their owners hear
// "expired" rather than "sign in"; past the bound the least recently used
// session goes.
void make_room(Sessions& sessions, std::chrono::steady_clock::time_point now)
{
    if (sessions.by_digest.size() < sessions.max_count)
        return;
    std::erase_if(sessions.by_digest,
                  [&](const auto& entry) { return is_expired(sessions, entry.second, now); });
    // Stops one below the bound, leaving a slot for the caller's insert: 1000 live sessions at a
    // bound of 1000 become 999.
    while (sessions.by_digest.size() >= sessions.max_count) {
        auto oldest = std::min_element(
            sessions.by_digest.begin(), sessions.by_digest.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        sessions.by_digest.erase(oldest);
    }
}

}  // namespace

Failure start_session(Sessions& sessions, const std::string& user, const std::string& account_hash,
                      std::string& token, Session& session)
{
    session.user = user;
    session.account_hash = account_hash;
    // Both draws come before the table is touched, so a failure leaves no entry behind.
    if (Failure f = random_hex(token_bytes, token))
        return f;
    if (Failure f = random_hex(token_bytes, session.csrf))
        return f;
    const std::string digest = digest_of(token);
    std::lock_guard guard(sessions.lock);
    const auto now = std::chrono::steady_clock::now();
    session.started = now;
    session.last_seen = now;
    make_room(sessions, now);
    sessions.by_digest[digest] = session;
    return std::nullopt;
}

SessionState find_session(Sessions& sessions, const std::string& token, Session& session)
{
    if (token.empty())
        return SessionState::unknown;
    const std::string digest = digest_of(token);
    std::lock_guard guard(sessions.lock);
    const auto found = sessions.by_digest.find(digest);
    if (found == sessions.by_digest.end())
        return SessionState::unknown;
    const auto now = std::chrono::steady_clock::now();
    if (is_expired(sessions, found->second, now)) {
        // The owner hears "expired" once; the same token is unknown from then on.
        sessions.by_digest.erase(found);
        return SessionState::expired;
    }
    found->second.last_seen = now;
    // Copied under the lock, since another thread may erase the entry once it is released.
    session = found->second;
    return SessionState::signed_in;
}

void end_session(Sessions& sessions, const std::string& token)
{
    const std::string digest = digest_of(token);
    std::lock_guard guard(sessions.lock);
    sessions.by_digest.erase(digest);
}

bool same_secret(const std::string& a, const std::string& b)
{
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fenceloom
