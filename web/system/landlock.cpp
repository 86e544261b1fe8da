// SPDX-License-Identifier: GPL-3.0-or-later
#include "landlock.h"

#include "fd.h"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

namespace fenceloom {

namespace {

// The version 4 layout of the rule set's attributes, which the system's
// headers may predate; a kernel reads as much of it as its `size` says.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
};

constexpr std::uint64_t net_connect_tcp = 1U << 1;
constexpr int first_version_with_net = 4;

// The C library wraps none of the three calls.
int create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags)
{
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

int add_rule(int ruleset, landlock_rule_type type, const void* attr)
{
    return static_cast<int>(syscall(SYS_landlock_add_rule, ruleset, type, attr, 0));
}

int restrict_self(int ruleset)
{
    return static_cast<int>(syscall(SYS_landlock_restrict_self, ruleset, 0));
}

constexpr std::uint64_t read_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

constexpr std::uint64_t write_access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                       LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                       LANDLOCK_ACCESS_FS_MAKE_REG;

// Everything the first version of the interface can deny: what is handled
// and granted nowhere is denied everywhere, executing files, devices,
// sockets, pipes and links included.
constexpr std::uint64_t handled_in_version_1 = read_access | write_access | LANDLOCK_ACCESS_FS_EXECUTE |
                                               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                                               LANDLOCK_ACCESS_FS_MAKE_SYM;

Failure allow(int ruleset, const std::string& path, std::uint64_t rights)
{
    // O_PATH: the rule needs the file, not the right to read it as root.
    const Fd file(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT)
        return std::nullopt;
    if (file.get() < 0)
        return "Landlock: opening " + path + ": " + describe_errno(errno);
    struct stat st {};
    if (fstat(file.get(), &st) != 0)
        return "Landlock: " + path + ": " + describe_errno(errno);
    // Rights that only make sense on a directory are refused for a file.
    if (!S_ISDIR(st.st_mode))
        rights &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
    const landlock_path_beneath_attr rule = {rights, file.get()};
    if (add_rule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule) != 0)
        return "Landlock: allowing " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

}  // namespace

int landlock_abi()
{
    const int version = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0 && (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM))
        return 0;
    return version;
}

Failure confine(const FileAccess& access, Enforced& enforced)
{
    enforced = {};
    const int version = landlock_abi();
    if (version < 0)
        return "Landlock: asking for its version: " + describe_errno(errno);
    if (version == 0)
        return std::nullopt;
    // Renaming or linking between directories is handled from the second
    // version on; it is allowed where writing is.
    const std::uint64_t refer = version >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0;
    // Connecting is handled and allowed to no port, so every outgoing TCP
    // connection is refused: the web server only answers. An older kernel
    // is given the shorter layout it knows, or it would refuse the rule set.
    const bool net = version >= first_version_with_net;
    const RulesetAttr attr = {handled_in_version_1 | refer, net ? net_connect_tcp : 0};
    const std::size_t size = net ? sizeof attr : sizeof attr.handled_access_fs;
    const Fd ruleset(create_ruleset(&attr, size, 0));
    if (ruleset.get() < 0)
        return "Landlock: creating the rule set: " + describe_errno(errno);
    for (const std::string& path : access.read_only)
        if (Failure f = allow(ruleset.get(), path, read_access))
            return f;
    for (const std::string& path : access.read_write)
        if (Failure f = allow(ruleset.get(), path, read_access | write_access | refer))
            return f;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return "Landlock: setting no_new_privs: " + describe_errno(errno);
    if (restrict_self(ruleset.get()) != 0)
        return "Landlock: restricting the process: " + describe_errno(errno);
    enforced = {version, true, net};
    return std::nullopt;
}

}  // namespace fenceloom
