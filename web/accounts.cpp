// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts.h"

#include "atomic_file.h"
#include "state_layout.h"

#include <cerrno>

namespace fenceloom {

namespace {

// Loads and saves the account list as text, one NAME:HASH line per account. Both directions apply
// the same name and hash checks, so a line that was written splits back into the same two parts.
// Reading is all or nothing: the caller gets the full list or an empty one.
bool name_start(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

bool name_rest(char c)
{
    return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The hash is checked in full only when a password is verified; here it is
// enough that it cannot break the line format or carry control bytes.
bool plausible_hash(std::string_view hash)
{
    // Without this, a line such as "admin:" would load as an account with no hash.
    if (hash.empty())
        return false;
    for (char c : hash)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == ':')
            return false;
    return true;
}

}  // namespace

bool valid_account_name(std::string_view name)
{
    // The empty test must precede name[0]. Digits, dots and hyphens are allowed only after the
    // first character: "web-1" passes, "-web" does not.
    if (name.empty() || name.size() > 32 || !name_start(name[0]))
        return false;
    for (char c : name.substr(1))
        if (!name_rest(c))
            return false;
    return true;
}

Failure read_accounts(const std::string& path, std::vector<Account>& accounts)
{
    accounts.clear();
    std::string text;
    // A missing file means no accounts yet, not a failure; errno is read at once, before another
    // call can change it.
    if (auto f = read_small_file(path, accounts_file_limit, text))
        return errno == ENOENT ? std::nullopt : f;
    std::vector<Account> read;
    std::string_view rest = text;
    for (int number = 1; !rest.empty(); ++number) {
        // A last line without its line feed, as an editor may leave it, counts.
        const auto lf = rest.find('\n');
        // Without a line feed, substr takes all that is left and the next step empties rest,
        // ending the loop. A blank line has no colon and is refused.
        const std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        // Splits at the first colon; a second one lands in the hash, where plausible_hash refuses
        // it.
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if (colon == std::string_view::npos || !valid_account_name(name) ||
            !plausible_hash(line.substr(colon + 1)))
            return path + ": line " + std::to_string(number) + " is not NAME:HASH";
        for (const Account& earlier : read)
            if (earlier.name == name)
                return path + ": line " + std::to_string(number) + " repeats the account " +
                       std::string(name);
        read.push_back({std::string(name), std::string(line.substr(colon + 1))});
    }
    accounts = std::move(read);
    return std::nullopt;
}

Failure write_accounts(const std::string& path, const std::vector<Account>& accounts, gid_t group)
{
    std::string text;
    for (const Account& account : accounts) {
        // Returns before the write below, so a refused account leaves the file untouched.
        if (!valid_account_name(account.name) || !plausible_hash(account.hash))
            return "refusing to write a malformed account line for " + account.name;
        text += account.name;
        text += ':';
        text += account.hash;
        text += '\n';
    }
    return write_file_atomically(path, text, 0640, FileOwner{0, group});
}

std::string accounts_path(const Settings& settings)
{
    return accounts_file(settings.paths.savepath);
}

}  // namespace fenceloom
