// SPDX-License-Identifier: GPL-3.0-or-later
#include "accounts.h"

#include "colon_file.h"
#include "state_layout.h"

namespace fenceloom {

namespace {

// Turns account records into NAME:HASH lines and back, and keeps the last good read in a cache.
// Reading and writing apply the same checks to name and hash. A cached lookup compares the file's
// present status with the one stored beside the list, and goes through the full read only when
// they differ or nothing is held.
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
    // The empty check comes first because name[0] needs a character. Digits, dots and dashes pass
    // only after the first place, so "a-1" is valid and "-a" is not.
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
    // Lines gather here and reach the caller only on success, so a bad fifth line does not hand
    // out the first four.
    std::vector<Account> read;
    const Failure f =
        read_colon_file(path, accounts_file_limit, [&](const std::vector<std::string_view>& fields) {
            if (fields.size() != 2 || !valid_account_name(fields[0]) || !plausible_hash(fields[1]))
                return Failure("is not NAME:HASH");
            // A repeated name fails the whole read, so a lookup by name has a single answer.
            for (const Account& earlier : read)
                if (earlier.name == fields[0])
                    return Failure("repeats the account " + earlier.name);
            read.push_back({std::string(fields[0]), std::string(fields[1])});
            return Failure();
        });
    if (!f)
        accounts = std::move(read);
    return f;
}

Failure write_accounts(const std::string& path, const std::vector<Account>& accounts, gid_t group)
{
    std::vector<std::vector<std::string>> records;
    for (const Account& account : accounts) {
        // All records are checked before the write begins, so one bad record leaves the file as it
        // was.
        if (!valid_account_name(account.name) || !plausible_hash(account.hash))
            return "refusing to write a malformed account line for " + account.name;
        records.push_back({account.name, account.hash});
    }
    return write_colon_file(path, records, group);
}

std::string accounts_path(const Settings& settings)
{
    return accounts_file(settings.paths.savepath);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    // Device and inode tell a replaced file; size and times tell one rewritten in place, or one
    // that was given a reused inode.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Failure current_accounts(AccountsCache& cache, const std::string& path, std::vector<Account>& accounts)
{
    // Looked at before it is read: a file replaced in between is read
    // again next time rather than kept under the older look.
    struct stat now = {};
    const bool there = lstat(path.c_str(), &now) == 0;
    // Held through the read as well, so callers arriving together wait for one result instead of
    // each parsing the file.
    std::lock_guard hold(cache.lock);
    if (there && cache.held && same_file(now, cache.seen)) {
        accounts = cache.accounts;
        return std::nullopt;
    }
    // Dropped before the read, so a failure leaves nothing held and the next call reads again.
    cache.held = false;
    cache.reads += 1;
    if (Failure f = read_accounts(path, accounts))
        return f;
    // Without a status there is nothing to compare later, so a missing file is tried anew on each
    // call.
    if (there) {
        cache.held = true;
        cache.seen = now;
        cache.accounts = accounts;
    }
    return std::nullopt;
}

}  // namespace fenceloom
