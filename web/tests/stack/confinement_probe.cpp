// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-web's drop and confinement, and then, in place of serving, the
// operations named on the command line, each answered with one line:
//
//     probe USER HTMLPATH SAVEPATH LIVEFILE confine|bare OPERATION...
//
// OPERATION is read:PATH, write:PATH (an existing file), create:PATH,
// listen:PORT or connect:PORT (TCP on 127.0.0.1); the answer is
// "read:PATH allowed", "read:PATH denied" when the kernel refused it with
// EACCES, or the error otherwise. "bare" drops root without the
// confinement, to show what the confinement takes away. Exit status 3 when
// the kernel offers no Landlock, 1 when a step failed.
#include "privileges.h"

#include "fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

namespace {

// Listening sockets stay open until the probe ends, so a later connect
// finds them.
std::vector<Fd> listeners;

// Each returns 0 or the errno of the refused call, taken before a
// descriptor's close could change it.
int tcp(std::string_view kind, const std::string& port)
{
    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (kind == "connect")
        return connect(sock.get(), raw, sizeof address) == 0 ? 0 : errno;
    if (bind(sock.get(), raw, sizeof address) != 0 || listen(sock.get(), 4) != 0)
        return errno;
    listeners.push_back(std::move(sock));
    return 0;
}

int open_file(std::string_view kind, const std::string& path)
{
    int flags = O_RDONLY;
    if (kind == "write")
        flags = O_WRONLY;
    else if (kind == "create")
        flags = O_WRONLY | O_CREAT | O_EXCL;
    const Fd file(open(path.c_str(), flags | O_CLOEXEC, 0600));
    return file.get() >= 0 ? 0 : errno;
}

// An answer line's second half: a refusal is "denied" only when it is
// EACCES, the refusal both Landlock and file modes give.
std::string attempt(std::string_view operation)
{
    const auto colon = operation.find(':');
    const std::string_view kind = operation.substr(0, colon);
    const std::string target(operation.substr(colon + 1));
    const int error = kind == "listen" || kind == "connect" ? tcp(kind, target) : open_file(kind, target);
    if (error == 0)
        return "allowed";
    return error == EACCES ? "denied" : describe_errno(error);
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "probe: %s\n", why.c_str());
    return 1;
}

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    using namespace fenceloom;

    if (argc < 6)
        return fail("usage: probe USER HTMLPATH SAVEPATH LIVEFILE confine|bare OPERATION...");
    Settings settings;
    settings.paths.htmlpath = argv[2];
    settings.paths.savepath = argv[3];
    settings.files.conf = argv[4];
    WebUser user;
    if (Failure f = find_web_user(argv[1], user))
        return fail(*f);
    if (Failure f = drop_root(user))
        return fail(*f);
    if (std::string_view(argv[5]) == "confine") {
        Enforced enforced;
        if (Failure f = confine_web_server(settings, enforced))
            return fail(*f);
        if (!enforced.files)
            return 3;
    }
    for (int i = 6; i < argc; ++i)
        std::printf("%s %s\n", argv[i], attempt(argv[i]).c_str());
    // Ends as fenceloom-web does: once confined, the clean-ups of a normal
    // exit (a sanitizer's leak check among them, which reads /proc) cannot
    // be relied on.
    std::fflush(stdout);
    _exit(0);
}
