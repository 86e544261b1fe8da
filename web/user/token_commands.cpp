// SPDX-License-Identifier: GPL-3.0-or-later
#include "token_commands.h"

#include "accounts.h"
#include "file_crypto.h"
#include "io.h"
#include "savepath.h"
#include "terminal_input.h"
#include "tokens.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace fenceloom {

namespace {

// The tokens file as read under savepath's lock, which `savepath` holds.
struct TokensFile {
    gid_t group = 0;
    // Closing this descriptor releases the lock, so the struct must live until write_tokens has
    // returned.
    Fd savepath;
    std::string path;
    std::vector<Token> tokens;
};

// The group comes first, so a refused [web] table or missing user stops the command before
// savepath is created or locked. The tokens are read last, under the lock, so the list written
// back includes what an earlier run changed.
Failure open_tokens(const Settings& settings, TokensFile& file)
{
    if (auto f = web_user_group(file.group))
        return f;
    if (auto f = open_savepath(settings.paths.savepath, file.savepath))
        return f;
    file.path = tokens_path(settings);
    return read_tokens(file.path, file.tokens);
}

// Returns an iterator into the caller's vector, or end() when no entry has both the account and
// the label. It is not const, so put_token can overwrite the entry and remove_token can erase it;
// adding to the vector invalidates it.
auto find_token(std::vector<Token>& tokens, std::string_view name, std::string_view label)
{
    return std::find_if(tokens.begin(), tokens.end(),
                        [&](const Token& t) { return t.account == name && t.label == label; });
}

// A token given on standard input: one line, bounded like a password so
// that a runaway pipe ends in a refusal.
Failure read_token_line(Secret& token)
{
    if (Failure f = read_bounded_line(token, 128, "token", "characters"))
        return f;
    if (!valid_token_text(token.text))
        return "a token is 43 to 128 of A-Z a-z 0-9 _ - (for example 64 hex digits from `openssl rand -hex "
               "32`)";
    return std::nullopt;
}

// How add and set differ: where the token comes from, whether one of the
// same label may be there already, and what is printed when done.
struct TokenSource {
    // A plain function pointer, so only a function or a lambda without captures fits.
    Failure (*take)(Secret& token);
    bool replaces;
    bool prints_token;  // else "added", "replaced" or "unchanged"
};

// Both operands must be present, as at() throws otherwise. All refusals that need no token come
// before source.take, so a refused `set` reads nothing from standard input.
int put_token(const CommandLine& line, const Settings& settings, const TokenSource& source)
{
    const std::string& name = line.operands.at(0);
    const std::string& label = line.operands.at(1);
    TokensFile file;
    if (auto f = open_tokens(settings, file))
        return say(exit_failed, *f);
    const auto found = find_token(file.tokens, name, label);
    // Read after open_tokens, hence under the same lock that account changes take, so the account
    // cannot be removed by another run before its token is written.
    std::vector<Account> accounts;
    if (auto f = read_accounts(accounts_path(settings), accounts))
        return say(exit_failed, *f);
    if (std::none_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.name == name; }))
        return say(exit_failed, "there is no account " + name);
    if (!source.replaces && found != file.tokens.end())
        return say(exit_failed, "the account " + name + " has a token " + label +
                                    " already; remove it first or choose another label");

    Secret token;
    if (auto f = source.take(token))
        return say(exit_failed, *f);
    const std::string hash = token_hash(token.text);
    std::string_view said = "added";
    // read_only is part of the comparison: the same token given with the other access counts as
    // replaced. When nothing differs the file is not written and the entry keeps its times.
    if (found != file.tokens.end() && found->hash == hash && found->read_only == line.read_only) {
        said = "unchanged";
    } else {
        const long long now = std::time(nullptr);
        // An expiry of 0 means never, so 0 days must stay 0 and not become `now`. 30 days give now
        // + 2592000 seconds.
        const Token entry{name, label,         now, line.days == 0 ? 0 : now + line.days * 86400,
                          hash, line.read_only};
        if (found == file.tokens.end()) {
            file.tokens.push_back(entry);
        } else {
            *found = entry;
            said = "replaced";
        }
        if (auto f = write_tokens(file.path, file.tokens, file.group))
            return say(exit_failed, *f);
    }
    // Printed only after the file is written, so a token that was not stored is never shown. The
    // entry holds just the hash, which makes this the one time an added token can be read.
    const std::string out = std::string(source.prints_token ? token.text : said) + "\n";
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the token: " + *f);
    return 0;
}

}  // namespace

int add_token(const CommandLine& line, const Settings& settings)
{
    return put_token(line, settings, {[](Secret& token) { return new_token(token.text); }, false, true});
}

int set_token(const CommandLine& line, const Settings& settings)
{
    return put_token(line, settings, {read_token_line, true, false});
}

// Changes nothing, so it takes no lock and does not look up the web user; it can list while that
// user is missing.
int list_tokens(const CommandLine& line, const Settings& settings)
{
    std::vector<Token> tokens;
    if (auto f = read_tokens(tokens_path(settings), tokens))
        return say(exit_failed, *f);
    const long long now = std::time(nullptr);
    std::string out;
    for (const Token& token : tokens) {
        if (!line.operands.empty() && token.account != line.operands.front())
            continue;
        // An entry counts as expired from the very second it names: with expires at 1000 it is
        // marked when now is 1000, but not at 999.
        out += token.account + " " + token.label + " " + iso_time(token.created) + " " +
               (token.expires == 0 ? std::string("never") : iso_time(token.expires)) + " " +
               (token.read_only ? "read-only" : "full") +
               (token.expires != 0 && token.expires <= now ? " expired" : "") + "\n";
    }
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the list: " + *f);
    return 0;
}

// Does not look at the accounts file, so a token whose account is gone can still be removed.
int remove_token(const CommandLine& line, const Settings& settings)
{
    const std::string& name = line.operands.at(0);
    const std::string& label = line.operands.at(1);
    TokensFile file;
    if (auto f = open_tokens(settings, file))
        return say(exit_failed, *f);
    const auto found = find_token(file.tokens, name, label);
    if (found == file.tokens.end())
        return say(exit_failed, "the account " + name + " has no token " + label);
    file.tokens.erase(found);
    if (auto f = write_tokens(file.path, file.tokens, file.group))
        return say(exit_failed, *f);
    return 0;
}

}  // namespace fenceloom
