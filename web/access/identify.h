// SPDX-License-Identifier: GPL-3.0-or-later
// Who is asking: the caller a bearer token or a session token stands for,
// judged against the accounts as read for this request. The credentials
// come in as text, taken out of the request by whoever speaks HTTP.
#pragma once

#include "accounts.h"
#include "client_log.h"
#include "sessions.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct Caller {
    std::string user;
    // Set when the caller came with the session cookie.
    std::string session_token;
    Session session;
    // Set when the caller came with a bearer token: the token's label.
    std::string token_label;
    // A read-only token: it may read and change nothing.
    bool read_only = false;
};

struct Credentials {
    // The token of "Authorization: Bearer TOKEN", when that scheme was sent.
    std::optional<std::string_view> bearer;
    // The session cookie's value, "" when there is none.
    std::string session_token;
    std::string address;  // for the log
};

// Why no caller was found.
enum class Unidentified {
    no_credentials,   // neither a token nor a session cookie
    unknown_session,  // a cookie this server does not know (any more)
    expired_session,  // a session past its idle time or its lifetime
    ended_session,    // its account was removed or its password changed: ended now
    unknown_token,    // no token has this hash, or its account is gone
    expired_token,
    unreadable_tokens,  // the tokens file cannot be used
};

struct Identity {
    std::optional<Caller> caller;
    Unidentified why = Unidentified::no_credentials;  // when there is no caller
};

// A token is looked up in `tokens_path`, read on every request like the
// accounts, so that a removed token stops working at once; its account
// must still exist. A session must still belong to the account as it
// stands. A bearer token, when presented, decides alone.
Identity identify(Sessions& sessions, ClientLog& log, const std::string& tokens_path,
                  const std::vector<Account>& accounts, const Credentials& credentials);

const Account* find_account(const std::vector<Account>& accounts, const std::string& name);

}  // namespace fenceloom
