// SPDX-License-Identifier: GPL-3.0-or-later
#include "account_commands.h"

#include "accounts.h"
#include "io.h"
#include "password.h"
#include "savepath.h"
#include "terminal_input.h"
#include "tokens.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

namespace fenceloom {

namespace {

using Accounts = std::vector<Account>;

// Reads the accounts file under savepath's lock, lets `change` edit the
// list (`found` is the named account, or the end when there is none) and
// writes it back unless `change` refuses.
int change_accounts(
    const Settings& settings, const std::string& name,
    const std::function<Failure(Accounts& accounts, Accounts::iterator found, gid_t group)>& change)
{
    gid_t group = 0;
    if (auto f = web_user_group(group))
        return say(exit_failed, *f);
    // Stays in scope until the function returns, so reading, changing and writing happen under one
    // hold of the lock and no other command's edit is lost between them.
    Fd savepath;
    if (auto f = open_savepath(settings.paths.savepath, savepath))
        return say(exit_failed, *f);
    const std::string path = accounts_path(settings);
    Accounts accounts;
    if (auto f = read_accounts(path, accounts))
        return say(exit_failed, *f);
    // Points into `accounts`, so a `change` that adds or erases an entry must not use it
    // afterwards.
    const auto found =
        std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.name == name; });
    // `change` edits the list in memory; when it refuses, the accounts file has not been touched.
    if (auto f = change(accounts, found, group))
        return say(exit_failed, *f);
    if (auto f = write_accounts(path, accounts, group))
        return say(exit_failed, *f);
    return 0;
}

std::string no_account(const std::string& name)
{
    return "there is no account " + name;
}

// Called from within change_accounts, whose hold on savepath also covers this read and write of
// the tokens file.
Failure remove_tokens_of(const std::string& name, const Settings& settings, gid_t group)
{
    const std::string path = tokens_path(settings);
    std::vector<Token> tokens;
    if (auto f = read_tokens(path, tokens))
        return f;
    // remove_if moves the tokens to keep to the front: removing "a" from a, b, a leaves b first
    // and `kept` at index 1, and the erase below drops the other two.
    const auto kept =
        std::remove_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.account == name; });
    // Nothing belonged to the account, so the file is not rewritten, nor created if it was
    // missing.
    if (kept == tokens.end())
        return std::nullopt;
    tokens.erase(kept, tokens.end());
    return write_tokens(path, tokens, group);
}

}  // namespace

int add_account(const CommandLine& line, const Settings& settings)
{
    // main admits this command with exactly one operand, already checked as an account name, so
    // at(0) finds it.
    const std::string& name = line.operands.at(0);
    return change_accounts(
        settings, name, [&](Accounts& accounts, Accounts::iterator found, gid_t) -> Failure {
            // Checked before the prompt, so nobody types a password for a name that is taken.
            if (found != accounts.end())
                return "the account " + name + " exists already; use passwd to change its password";
            Secret password;
            if (auto f = ask_password(password))
                return f;
            accounts.push_back({name, hash_password(password.text)});
            return std::nullopt;
        });
}

// Changes the stored hash only; the account's API tokens live in another file and go on working.
int change_password(const CommandLine& line, const Settings& settings)
{
    const std::string& name = line.operands.at(0);
    return change_accounts(settings, name,
                           [&](Accounts& accounts, Accounts::iterator found, gid_t) -> Failure {
                               if (found == accounts.end())
                                   return no_account(name);
                               Secret password;
                               if (auto f = ask_password(password))
                                   return f;
                               found->hash = hash_password(password.text);
                               return std::nullopt;
                           });
}

int remove_account(const CommandLine& line, const Settings& settings)
{
    const std::string& name = line.operands.at(0);
    return change_accounts(settings, name,
                           [&](Accounts& accounts, Accounts::iterator found, gid_t group) -> Failure {
                               if (found == accounts.end())
                                   return no_account(name);
                               // Tokens go first. If that fails, the account stays and the command
                               // can be run again; the other order could leave tokens for a later
                               // account of the same name. If writing the accounts fails
                               // afterwards, the account remains without its tokens.
                               if (auto f = remove_tokens_of(name, settings, group))
                                   return f;
                               accounts.erase(found);
                               return std::nullopt;
                           });
}

// Reads the file without opening savepath through change_accounts, since it writes nothing back.
int list_accounts(const CommandLine&, const Settings& settings)
{
    Accounts accounts;
    if (auto f = read_accounts(accounts_path(settings), accounts))
        return say(exit_failed, *f);
    std::string out;
    // One name a line, in the order of the file; with no accounts the output is empty and the
    // status still 0.
    for (const Account& account : accounts)
        out += account.name + "\n";
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the list: " + *f);
    return 0;
}

}  // namespace fenceloom
