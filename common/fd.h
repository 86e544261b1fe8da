// SPDX-License-Identifier: GPL-3.0-or-later
// Fd: the one owner of a file descriptor the supervisor keeps for itself.
// Move-only, closed exactly once; close() is never retried, because after
// EINTR the descriptor is already gone and a retry could close another one.
#pragma once

#include <unistd.h>

#include <utility>

namespace fenceloom {

struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int owned) : fd(owned) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int get() const { return fd; }
};

// Both ends of a new pipe, close-on-exec from birth so that no program the
// supervisor starts can inherit one by accident.
struct Pipe {
    Fd read_end;
    Fd write_end;
};

}  // namespace fenceloom
