// The web server in process-level tests: a stand-in that hands its standard
// input and output to the test over a Unix socket, so the test itself can
// speak for the web server byte by byte. It stays alive until the test closes
// the socket, which lets tests see that the supervisor left it running.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main()
{
    const char* path = std::getenv("FENCELOOM_PEER_SOCKET");
    if (!path)
        return 3;
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 4;

    // What the test wants to know about this process: its pid and where its
    // standard error leads.
    char target[512] = {};
    if (readlink("/proc/self/fd/2", target, sizeof target - 1) < 0)
        std::strcpy(target, "(closed)");
    std::string hello = std::to_string(getpid()) + " " + target;

    int fds[2] = {STDIN_FILENO, STDOUT_FILENO};
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov = {hello.data(), hello.size()};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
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
