// SPDX-License-Identifier: GPL-3.0-or-later
#include "atomic_file.h"

#include "fd.h"
#include "file_crypto.h"
#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace fenceloom {

namespace {

// mkostemp draws a name no one can guess ahead of the write and creates it
// with O_EXCL, mode 0600, so whatever someone planted at a name (a link
// included) is never followed or reused: another name is drawn.
Failure open_temporary(const std::string& path, std::string& temp, Fd& fd)
{
    temp = path + ".tmp-XXXXXX";
    fd = Fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return "cannot create a temporary file beside " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

Failure fill(const Fd& fd, std::string_view bytes, mode_t mode, std::optional<FileOwner> owner)
{
    // Owner first: fchown clears set-id bits, and the mode is set after it.
    if (owner && fchown(fd.get(), owner->uid, owner->gid) != 0)
        return "fchown: " + describe_errno(errno);
    if (fchmod(fd.get(), mode) != 0)
        return "fchmod: " + describe_errno(errno);
    if (auto f = write_all(fd.get(), bytes))
        return "write: " + *f;
    if (fsync(fd.get()) != 0)
        return "fsync: " + describe_errno(errno);
    return std::nullopt;
}

// A failed read, missing when the failing call said there was no file.
FileRead read_failure(int err, std::string why)
{
    return {err == ENOENT ? FileState::missing : FileState::failed, std::move(why)};
}

}  // namespace

Failure write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode,
                              std::optional<FileOwner> owner)
{
    std::string temp;
    Fd fd;
    if (auto f = open_temporary(path, temp, fd))
        return f;
    if (auto f = fill(fd, bytes, mode, owner)) {
        unlink(temp.c_str());
        return "cannot write " + temp + ": " + *f;
    }
    fd.reset();
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return "cannot rename " + temp + " to " + path + ": " + describe_errno(err);
    }
    // Without this the rename itself may not survive a crash.
    const std::string directory = parent_of(path);
    const Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0)
        return "cannot sync " + directory + ": " + describe_errno(errno);
    return std::nullopt;
}

FileRead read_small_file(const std::string& path, std::size_t limit, std::string& out)
{
    out.clear();
    const Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        return read_failure(err, "cannot open " + path + ": " + describe_errno(err));
    }
    struct stat st = {};
    if (fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return read_failure(err, "cannot stat " + path + ": " + describe_errno(err));
    }
    if (!S_ISREG(st.st_mode))
        return read_failure(EINVAL, path + " is not a regular file");
    char chunk[8192];
    for (;;) {
        const ssize_t n = read_some(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            const int err = errno;
            return read_failure(err, "cannot read " + path + ": " + describe_errno(err));
        }
        if (n == 0)
            return {};
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            out.clear();
            return read_failure(EFBIG, path + " is longer than " + std::to_string(limit) + " bytes");
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace fenceloom
