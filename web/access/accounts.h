// SPDX-License-Identifier: GPL-3.0-or-later
// The accounts file under paths.savepath: one "NAME:HASH" line per account,
// written only by fenceloom-user (as root) and read by the web server.
#pragma once

#include "failure.h"
#include "settings.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct Account {
    std::string name;
    std::string hash;  // the stored form from password.h
};

// A file this long is not an accounts file anyone wrote with the tool.
inline constexpr std::size_t accounts_file_limit = 1 << 20;

// [a-z_][a-z0-9_.-]{0,31}: safe in a file of colon-separated lines, in a
// log line and in a shell.
bool valid_account_name(std::string_view name);

// A missing file gives an empty list and no failure. A file over the limit,
// a symbolic link, or a malformed line (named by its number) is a failure,
// and `accounts` is then empty.
Failure read_accounts(const std::string& path, std::vector<Account>& accounts);

// Replaces the file whole: owner root, group `group`, mode 0640, so that the
// web server's user can read it and nobody else can.
Failure write_accounts(const std::string& path, const std::vector<Account>& accounts, gid_t group);

std::string accounts_path(const Settings& settings);

// The accounts file as last read. The web server looks at the file on
// every request, so that the first `fenceloom-user add` takes effect
// without a restart, but reads and parses it again only when it is another
// file or has been written since: the tool replaces it whole, so each of
// its writes is a new file.
struct AccountsCache {
    std::mutex lock;
    bool held = false;
    struct stat seen = {};
    std::vector<Account> accounts;
    long long reads = 0;  // how often the file itself was read
};

// read_accounts through `cache`; a failure is never kept.
Failure current_accounts(AccountsCache& cache, const std::string& path, std::vector<Account>& accounts);

}  // namespace fenceloom
