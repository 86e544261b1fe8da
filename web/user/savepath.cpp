// SPDX-License-Identifier: GPL-3.0-or-later
#include "savepath.h"

#include "privileges.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace fenceloom {

// Supplies what a change under savepath needs before it writes. The settings are read on the first
// call and then shared, so one run works from one reading throughout. The directory's lock lasts
// as long as the caller's Fd, which must outlive the write.
const AllSettings& settings_file()
{
    static const AllSettings all = read_all_settings("/etc/fenceloom");
    return all;
}

Failure web_user_group(gid_t& group)
{
    if (settings_file().web_refused)
        return settings_file().web_refused;
    WebUser user;
    if (Failure f = find_web_user(settings_file().web.user, user))
        return f;
    group = user.gid;
    return std::nullopt;
}

Failure open_savepath(const std::string& savepath, Fd& dir)
{
    // Under umask 077 mkdir alone would give 0700; `made` limits the correction below to a new
    // directory, so an existing one keeps its mode.
    const bool made = mkdir(savepath.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
        return "cannot create " + savepath + ": " + describe_errno(errno);
    // O_DIRECTORY matters because EEXIST is also what mkdir reports when a plain file has that
    // name.
    dir = Fd(open(savepath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return "cannot open " + savepath + ": " + describe_errno(errno);
    // The umask of the shell it was run from would otherwise decide whether
    // the web user may enter.
    if (made && fchmod(dir.get(), 0755) != 0)
        return "cannot set the mode of " + savepath + ": " + describe_errno(errno);
    if (flock(dir.get(), LOCK_EX) != 0)
        return "cannot lock " + savepath + ": " + describe_errno(errno);
    return std::nullopt;
}

}  // namespace fenceloom
