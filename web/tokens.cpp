// SPDX-License-Identifier: GPL-3.0-or-later
#include "tokens.h"

#include "accounts.h"
#include "atomic_file.h"
#include "hex.h"
#include "journal.h"
#include "state_layout.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace fenceloom {

namespace {

// Drawn as 64 hex digits behind a four-character prefix, a token is 68 characters, inside the 43
// to 128 that valid_token_text accepts.
constexpr std::size_t token_bytes = 32;

bool token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts just the form token_hash gives: 32 digest bytes as 64 lowercase hex digits. Uppercase is
// refused because check_token compares the text byte for byte, so such an entry could not match.
bool valid_hash(std::string_view hash)
{
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Plain decimal digits only: no sign, no spaces, no leading "+".
bool read_seconds(std::string_view text, long long& out)
{
    // At most 18 digits, so the largest value, 999999999999999999, still fits a long long.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
}

// The fields are views into `line` and must not outlive it. Empty fields are kept: "a::b" gives
// "a", "" and "b", so a stray colon changes the count that parse_line checks.
std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        line.remove_prefix(colon + 1);
    }
}

constexpr std::string_view read_only_scope = "read-only";

bool parse_line(std::string_view line, Token& token)
{
    const std::vector<std::string_view> fields = split_fields(line);
    // The count is tested first, which keeps the indexes below in range. A sixth field other than
    // the read-only word refuses the line, so an unknown scope is not taken for a full token. On
    // failure `token` may already hold the times, so the caller has to discard it.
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

// Neither a colon nor a newline passes, so a label cannot split its line in the tokens file.
bool valid_token_label(std::string_view label)
{
    return !label.empty() && label.size() <= 64 &&
           std::all_of(label.begin(), label.end(), [](char c) { return token_char(c) || c == '.'; });
}

bool valid_token_text(std::string_view token)
{
    return token.size() >= 43 && token.size() <= 128 && std::all_of(token.begin(), token.end(), token_char);
}

Failure new_token(std::string& token)
{
    unsigned char random[token_bytes];
    // RAND_bytes reports failure as 0 or as -1, hence the comparison with 1. `token` is untouched
    // when this fails.
    if (RAND_bytes(random, sizeof random) != 1)
        return "cannot draw a token: " + describe_openssl_errors();
    token = "flt_" + to_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    OPENSSL_cleanse(random, sizeof random);
    return std::nullopt;
}

std::string token_hash(std::string_view token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-256 of a short buffer fails only when the library cannot work at all.
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        give_up("EVP_Digest: " + describe_openssl_errors());
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Failure read_tokens(const std::string& path, std::vector<Token>& tokens)
{
    tokens.clear();
    std::string text;
    // errno has to be read before any other call can change it. A missing file means no tokens yet
    // and succeeds with an empty list.
    if (auto f = read_small_file(path, tokens_file_limit, text))
        return errno == ENOENT ? std::nullopt : f;
    std::vector<Token> read;
    std::string_view rest = text;
    for (int number = 1; !rest.empty(); ++number) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        Token token;
        if (!parse_line(line, token))
            return path + ": line " + std::to_string(number) +
                   " is not NAME:LABEL:CREATED:EXPIRES:SHA256[:read-only]";
        // A label is unique within its account; two accounts may use the same one.
        for (const Token& earlier : read)
            if (earlier.account == token.account && earlier.label == token.label)
                return path + ": line " + std::to_string(number) + " repeats the label " + token.label +
                       " of " + token.account;
        read.push_back(std::move(token));
    }
    // Handed over only once every line has parsed, so a bad line leaves the caller an empty list,
    // not half of one.
    tokens = std::move(read);
    return std::nullopt;
}

// The whole text is built before the file is touched, so one malformed entry leaves the old file
// in place. Callers must keep labels unique per account, since read_tokens refuses a repeat.
Failure write_tokens(const std::string& path, const std::vector<Token>& tokens, gid_t group)
{
    std::string text;
    for (const Token& token : tokens) {
        if (!valid_account_name(token.account) || !valid_token_label(token.label) || token.created < 0 ||
            token.expires < 0 || !valid_hash(token.hash))
            return "refusing to write a malformed token line for " + token.account;
        // A full token keeps the line an earlier web server reads too.
        text += token.account + ":" + token.label + ":" + std::to_string(token.created) + ":" +
                std::to_string(token.expires) + ":" + token.hash +
                (token.read_only ? ":" + std::string(read_only_scope) : "") + "\n";
    }
    // Root owns and writes the file, `group` may read it, and others get nothing.
    return write_file_atomically(path, text, 0640, FileOwner{0, group});
}

std::string tokens_path(const Settings& settings)
{
    return tokens_file(settings.paths.savepath);
}

TokenCheck check_token(const std::vector<Token>& tokens, std::string_view presented, long long now)
{
    const std::string hash = token_hash(presented);
    const Token* match = nullptr;
    // No early exit: every entry costs the same whether or not it matched.
    for (const Token& token : tokens)
        if (token.hash.size() == hash.size() &&
            CRYPTO_memcmp(token.hash.data(), hash.data(), hash.size()) == 0)
            match = &token;
    if (match == nullptr)
        return {};
    // An `expires` of 0 never ends. Otherwise the end second itself is too late: with expires
    // 1000, now 999 is valid and now 1000 is expired.
    const TokenState state =
        match->expires != 0 && match->expires <= now ? TokenState::expired : TokenState::valid;
    // Account and label are filled in for an expired token too, so callers must look at the state
    // before relying on them.
    return {state, match->account, match->label, match->read_only};
}

}  // namespace fenceloom
