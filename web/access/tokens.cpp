// SPDX-License-Identifier: GPL-3.0-or-later
#include "tokens.h"

#include "accounts.h"
#include "colon_file.h"
#include "file_crypto.h"
#include "hex.h"
#include "journal.h"
#include "state_layout.h"

#include <algorithm>
#include <charconv>

namespace fenceloom {

namespace {

// Creates API tokens, stores their records as colon-separated lines and checks presented tokens
// against them. A new token's text is hashed by token_hash, and check_token hashes what is
// presented the same way, so only hashes are ever compared. Reading and writing apply the same
// rules to names, labels and hashes. Nothing is shared between calls: the caller owns the list and
// passes it in.
constexpr std::size_t token_bytes = 32;

bool token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_hash(std::string_view hash)
{
    // Uppercase digits are refused because check_token compares the hash text byte for byte.
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Plain decimal digits only: no sign, no spaces, no leading "+".
bool read_seconds(std::string_view text, long long& out)
{
    // Eighteen digits stay below 10^18, which fits a long long, so the conversion cannot overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
}

constexpr std::string_view read_only_scope = "read-only";

bool parse_fields(const std::vector<std::string_view>& fields, Token& token)
{
    // The field count is tested first, so the indexing below stays in range. A sixth field must be
    // exactly the read-only word; a misspelt one rejects the line instead of yielding a full
    // token.
    if (fields.size() < 5 || fields.size() > 6 || !valid_account_name(fields[0]) ||
        !valid_token_label(fields[1]) || !read_seconds(fields[2], token.created) ||
        !read_seconds(fields[3], token.expires) || !valid_hash(fields[4]) ||
        (fields.size() == 6 && fields[5] != read_only_scope))
        return false;
    token.account = fields[0];
    token.label = fields[1];
    token.hash = fields[4];
    token.read_only = fields.size() == 6;
    return true;
}

}  // namespace

bool valid_token_label(std::string_view label)
{
    // A colon is refused because it separates the fields of a line.
    return !label.empty() && label.size() <= 64 &&
           std::all_of(label.begin(), label.end(), [](char c) { return token_char(c) || c == '.'; });
}

bool valid_token_text(std::string_view token)
{
    // 32 bytes are 256 bits; at 6 bits a character, unpadded base64url needs 43.
    return token.size() >= 43 && token.size() <= 128 && std::all_of(token.begin(), token.end(), token_char);
}

Failure new_token(std::string& token)
{
    std::string random;
    if (Failure f = random_hex(token_bytes, random))
        return "cannot draw a token: " + *f;
    // 4 + 64 = 68 characters, all from token_char's set, so a fresh token also passes
    // valid_token_text.
    token = "flt_" + random;
    return std::nullopt;
}

std::string token_hash(std::string_view token)
{
    return to_hex(sha256({token}));
}

Failure read_tokens(const std::string& path, std::vector<Token>& tokens)
{
    tokens.clear();
    std::vector<Token> read;
    const Failure f =
        read_colon_file(path, tokens_file_limit, [&](const std::vector<std::string_view>& fields) {
            Token token;
            if (!parse_fields(fields, token))
                return Failure("is not NAME:LABEL:CREATED:EXPIRES:SHA256[:read-only]");
            // Labels need to be unique only within one account; two accounts may use the same one.
            for (const Token& earlier : read)
                if (earlier.account == token.account && earlier.label == token.label)
                    return Failure("repeats the label " + token.label + " of " + token.account);
            read.push_back(std::move(token));
            return Failure();
        });
    // Handed over only after the last line parsed, so one bad line also discards the good ones
    // before it.
    if (!f)
        tokens = std::move(read);
    return f;
}

Failure write_tokens(const std::string& path, const std::vector<Token>& tokens, gid_t group)
{
    std::vector<std::vector<std::string>> records;
    for (const Token& token : tokens) {
        // One malformed entry refuses the whole list before anything is written. A negative time
        // would print a minus sign, which read_seconds rejects.
        if (!valid_account_name(token.account) || !valid_token_label(token.label) || token.created < 0 ||
            token.expires < 0 || !valid_hash(token.hash))
            return "refusing to write a malformed token line for " + token.account;
        // A full token keeps the line an earlier web server reads too.
        records.push_back({token.account, token.label, std::to_string(token.created),
                           std::to_string(token.expires), token.hash});
        if (token.read_only)
            records.back().emplace_back(read_only_scope);
    }
    return write_colon_file(path, records, group);
}

std::string tokens_path(const Settings& settings)
{
    return tokens_file(settings.paths.savepath);
}

TokenCheck check_token(const std::vector<Token>& tokens, std::string_view presented, long long now)
{
    const std::string hash = token_hash(presented);
    // If two entries carry the same hash, the later one wins, as the loop keeps overwriting this.
    const Token* match = nullptr;
    // No early exit: every entry costs the same whether or not it matched.
    for (const Token& token : tokens)
        if (token.hash.size() == hash.size() &&
            CRYPTO_memcmp(token.hash.data(), hash.data(), hash.size()) == 0)
            match = &token;
    if (match == nullptr)
        return {};
    // The expiry second itself is already too late: with expires at 1000, a token is valid at 999
    // and expired at 1000.
    const TokenState state =
        match->expires != 0 && match->expires <= now ? TokenState::expired : TokenState::valid;
    // An expired token still names its account and label, so the caller can tell whose it was.
    return {state, match->account, match->label, match->read_only};
}

}  // namespace fenceloom
