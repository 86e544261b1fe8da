// SPDX-License-Identifier: GPL-3.0-or-later
#include "identify.h"

#include "journal.h"
#include "tokens.h"

#include <ctime>

namespace fenceloom {

namespace {

// A token carries 256 random bits and its check is one hash, so it needs
// neither a password-check slot nor the throttle: a valid token is never
// held back by anyone's guessing.
Identity identify_bearer(ClientLog& log, const std::string& tokens_path, const std::vector<Account>& accounts,
                         std::string_view presented, const std::string& address)
{
    std::vector<Token> tokens;
    if (Failure f = read_tokens(tokens_path, tokens)) {
        log_warning("the tokens file cannot be used: " + *f);
        return {std::nullopt, Unidentified::unreadable_tokens};
    }
    const TokenCheck check = check_token(tokens, presented, static_cast<long long>(std::time(nullptr)));
    // A valid token whose account has been removed is refused too, and is reported as unknown
    // rather than expired.
    const bool right = check.state == TokenState::valid && find_account(accounts, check.account) != nullptr;
    if (!right) {
        const bool expired = check.state == TokenState::expired;
        // Label and account are logged only for an expired token. The presented text itself is not
        // written to the log.
        journal_client(
            log, address,
            "bearer token refused from " + address +
                (expired ? ": token " + check.label + " of " + check.account + " has expired" : ""));
        return {std::nullopt, expired ? Unidentified::expired_token : Unidentified::unknown_token};
    }
    Caller caller;
    caller.user = check.account;
    caller.token_label = check.label;
    caller.read_only = check.read_only;
    return {caller, {}};
}

}  // namespace

const Account* find_account(const std::vector<Account>& accounts, const std::string& name)
{
    // The result points into the caller's vector, so it holds only while that vector lives and is
    // not changed.
    for (const Account& account : accounts)
        if (account.name == name)
            return &account;
    return nullptr;
}

Identity identify(Sessions& sessions, ClientLog& log, const std::string& tokens_path,
                  const std::vector<Account>& accounts, const Credentials& credentials)
{
    // There is no falling back: a wrong bearer token is refused even if a good session token came
    // with it.
    if (credentials.bearer)
        return identify_bearer(log, tokens_path, accounts, *credentials.bearer, credentials.address);
    Caller caller;
    caller.session_token = credentials.session_token;
    switch (find_session(sessions, caller.session_token, caller.session)) {
    case SessionState::expired:
        return {std::nullopt, Unidentified::expired_session};
    case SessionState::unknown:
        // An empty token means no cookie was sent, which is told apart from a cookie that matches
        // no session.
        return {std::nullopt,
                caller.session_token.empty() ? Unidentified::no_credentials : Unidentified::unknown_session};
    case SessionState::signed_in:
        break;
    }
    const Account* account = find_account(accounts, caller.session.user);
    // The session carries the account's hash, compared here with the present one. A new password
    // changes it, and so does setting the same password again, since a fresh salt gives another
    // hash. The null test must come first, as a removed account has no hash to read.
    if (account == nullptr || !same_secret(account->hash, caller.session.account_hash)) {
        end_session(sessions, caller.session_token);
        return {std::nullopt, Unidentified::ended_session};
    }
    // The token label stays empty and read_only stays false, so a session is not limited to
    // reading.
    caller.user = caller.session.user;
    return {caller, {}};
}

}  // namespace fenceloom
