#include "privileges.h"

#include "state_layout.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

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
    if (setgroups(0, nullptr) != 0)
        return "setgroups: " + describe_errno(errno);
    if (setgid(user.gid) != 0)
        return "setgid: " + describe_errno(errno);
    if (setuid(user.uid) != 0)
        return "setuid: " + describe_errno(errno);
    if (setuid(0) == 0 || geteuid() == 0 || getegid() == 0)
        return "root could be regained after dropping it";
    return std::nullopt;
}
