// SPDX-License-Identifier: GPL-3.0-or-later
#include "privileges.h"

#include "file_crypto.h"
#include "landlock.h"
#include "state_layout.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fenceloom {

namespace {

// Whether `user`, with only its own group, may create or remove entries in
// a directory with these attributes.
bool user_may_write(const struct stat& dir, const WebUser& user)
{
    if (dir.st_uid == user.uid)
        return dir.st_mode & S_IWUSR;
    if (dir.st_gid == user.gid)
        return dir.st_mode & S_IWGRP;
    return dir.st_mode & S_IWOTH;
}

// "real/effective/saved"
std::string ids(unsigned real, unsigned effective, unsigned saved)
{
    return std::to_string(real) + "/" + std::to_string(effective) + "/" + std::to_string(saved);
}

// Trusts none of the calls that made the drop: a call that reported
// success without doing its work shows up here.
Failure check_dropped(const WebUser& user, uid_t old_uid, gid_t old_gid)
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return "dropping root: reading the ids back: " + describe_errno(errno);
    if (ruid != user.uid || euid != user.uid || suid != user.uid)
        return "dropping root: the user ids are " + ids(ruid, euid, suid) + ", not all " +
               std::to_string(user.uid);
    if (rgid != user.gid || egid != user.gid || sgid != user.gid)
        return "dropping root: the group ids are " + ids(rgid, egid, sgid) + ", not all " +
               std::to_string(user.gid);
    const int groups = getgroups(0, nullptr);
    if (groups != 0)
        return "dropping root: " + std::to_string(groups) + " supplementary groups remain";
    // Each of these must now be refused; one that is not leaves the process
    // with more than the web user's rights, and it stops.
    if (setuid(0) == 0 || setgid(0) == 0 || setresuid(old_uid, old_uid, old_uid) == 0 ||
        setresgid(old_gid, old_gid, old_gid) == 0)
        return "dropping root: root could be regained after the drop";
    return std::nullopt;
}

Failure make_directory(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return "creating " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

}  // namespace

Failure find_web_user(const std::string& name, WebUser& user)
{
    errno = 0;
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) {
        if (errno != 0 && errno != ENOENT && errno != ESRCH)
            return "looking up the user " + name + ": " + describe_errno(errno);
        return "the user " + name +
               " does not exist; create it with 'adduser --system --group --no-create-home " + name +
               "', or name another unprivileged user of its own in [web] user of /etc/fenceloom";
    }
    if (entry->pw_uid == 0 || entry->pw_gid == 0)
        return "[web] user " + name +
               " is root or in root's group; the web server must drop to an unprivileged user";
    user = WebUser{name, entry->pw_uid, entry->pw_gid};
    return std::nullopt;
}

Failure prepare_savepath(const std::string& savepath, const WebUser& user)
{
    if (Failure f = make_directory(savepath, 0755))
        return f;
    const std::string state = state_directory(savepath);
    if (Failure f = make_directory(state, 0700))
        return f;
    // A directory already handed over is left alone: under the service
    // unit root has no right to open, chown or chmod what is no longer its
    // own, and the package hands it over once, at installation.
    struct stat seen {};
    if (lstat(state.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == user.uid &&
        seen.st_gid == user.gid && (seen.st_mode & 07777) == 0700)
        return std::nullopt;
    // Through a descriptor opened without following links: a link planted
    // at state must not hand the web user some other directory.
    const Fd dir(open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return "opening " + state + ": " + describe_errno(errno);
    if (fchown(dir.get(), user.uid, user.gid) != 0 || fchmod(dir.get(), 0700) != 0)
        return "giving " + state + " to " + user.name + ": " + describe_errno(errno) +
               "; as root run: install -d -o " + user.name + " -g " + user.name + " -m 0700 " + state;
    return std::nullopt;
}

Failure create_candidate(const std::string& path, const WebUser& user, Fd& candidate)
{
    const std::string parent = parent_of(path);
    struct stat dir {};
    if (stat(parent.c_str(), &dir) != 0)
        return "the directory of the candidate file " + path + ": " + describe_errno(errno);
    // In a directory the web user can write it could swap the file between
    // the supervisor's check and its copy. A sticky directory (such as
    // /tmp) is safe only because root's file there cannot be removed or
    // renamed by others.
    if (user_may_write(dir, user) && !((dir.st_mode & S_ISVTX) && dir.st_uid != user.uid))
        return "the candidate file " + path + " is in a directory that " + user.name +
               " can write; choose files.test in a directory only root can write";
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return "removing the old candidate file " + path + ": " + describe_errno(errno);
    candidate = Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (candidate.get() < 0)
        return "creating the candidate file " + path + ": " + describe_errno(errno);
    // Drafts are for root's eyes only: the supervisor's steps read it as
    // its owner, which needs no right to override permissions, and local
    // users may not read it whatever the umask.
    if (fchmod(candidate.get(), 0600) != 0)
        return "setting the mode of " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

Failure drop_root(const WebUser& user)
{
    // A process still in root's terminal session could push input into
    // that terminal (TIOCSTI) once it runs as another user.
    if (setsid() < 0)
        return "setsid: " + describe_errno(errno);
    const uid_t old_uid = geteuid();
    const gid_t old_gid = getegid();
    // The web user needs no group but its own, the accounts file's.
    if (setgroups(0, nullptr) != 0)
        return "dropping root: setgroups: " + describe_errno(errno);
    if (setresgid(user.gid, user.gid, user.gid) != 0)
        return "dropping root: setresgid: " + describe_errno(errno);
    if (setresuid(user.uid, user.uid, user.uid) != 0)
        return "dropping root: setresuid: " + describe_errno(errno);
    return check_dropped(user, old_uid, old_gid);
}

Failure confine_web_server(const Settings& settings, Enforced& enforced,
                           const std::vector<std::string>& include_dirs)
{
    FileAccess access;
    // The candidate's folder holds the kernel's listing, replaced by a
    // rename each time, so the folder is named rather than the file.
    access.read_only = {settings.paths.htmlpath, settings.paths.savepath, parent_of(settings.files.conf),
                        parent_of(settings.files.test)};
    access.read_only.insert(access.read_only.end(), include_dirs.begin(), include_dirs.end());
    access.read_write = {state_directory(settings.paths.savepath)};
    return confine(access, enforced);
}

}  // namespace fenceloom
