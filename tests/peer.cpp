// SPDX-License-Identifier: GPL-3.0-or-later
// The web server in process-level tests: a stand-in that hands its standard
// input and output to the test over a Unix socket, so the test itself can
// speak for the web server byte by byte. It stays alive until the test closes
// the socket, which lets tests see that the supervisor left it running.

#include "open_fds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

// The descriptors this process started with, before it opens any itself.
std::string inherited_descriptors()
{
    const auto fds = fenceloom::open_descriptors();
    if (!fds)
        return "(unknown)";
    std::string list;
    for (int fd : *fds) {
        if (!list.empty())
            list += ' ';
        list += std::to_string(fd);
    }
    return list;
}

// The mask of ignored signals as the kernel shows it, in hex.
std::string ignored_signals()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:"))
            return line.substr(line.find_first_not_of(" \t", 7));
    return "(unknown)";
}

}  // namespace

int main()
{
    const std::string fds = inherited_descriptors();
    const std::string sigign = ignored_signals();
    const char* path = std::getenv("FENCELOOM_PEER_SOCKET");
    if (!path)
        return 3;
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 4;

    // What the test wants to know about this process, one line each: its
    // pid, the descriptors and ignored signals it was started with, and
    // where its standard error leads.
    char target[512] = {};
    if (readlink("/proc/self/fd/2", target, sizeof target - 1) < 0)
        std::strcpy(target, "(closed)");
    std::string hello = std::to_string(getpid()) + "\n" + fds + "\n" + sigign + "\n" + target;

    int pipe_ends[2] = {STDIN_FILENO, STDOUT_FILENO};
    char control[CMSG_SPACE(sizeof pipe_ends)] = {};
    iovec iov = {hello.data(), hello.size()};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof pipe_ends);
    std::memcpy(CMSG_DATA(cmsg), pipe_ends, sizeof pipe_ends);
    if (sendmsg(sock, &msg, 0) < 0)
        return 5;

    // From here on only the test holds the pipe ends, so when it closes one
    // the supervisor sees it.
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        return 6;
    close(null);

    char byte;
    while (read(sock, &byte, 1) > 0) {}
    return 0;
}
