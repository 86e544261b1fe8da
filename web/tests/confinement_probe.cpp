// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-web's drop and confinement, and then, in place of serving, the
// file operations named on the command line, each answered with one line:
//
//     probe USER HTMLPATH SAVEPATH LIVEFILE confine|bare OPERATION...
//
// OPERATION is read:PATH, write:PATH (an existing file) or create:PATH; the
// answer "read:PATH allowed" or "read:PATH denied". "bare" drops root
// without the confinement, to show what the confinement takes away. Exit
// status 3 when the kernel offers no Landlock, 1 when a step failed.
#include "privileges.h"

#include "fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace fenceloom {

namespace {

bool attempt(std::string_view operation)
{
    const auto colon = operation.find(':');
    const std::string_view kind = operation.substr(0, colon);
    const std::string path(operation.substr(colon + 1));
    int flags = O_RDONLY;
    if (kind == "write")
        flags = O_WRONLY;
    else if (kind == "create")
        flags = O_WRONLY | O_CREAT | O_EXCL;
    return Fd(open(path.c_str(), flags | O_CLOEXEC, 0600)).get() >= 0;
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
        bool confined = false;
        if (Failure f = confine_web_server(settings, confined))
            return fail(*f);
        if (!confined)
            return 3;
    }
    for (int i = 6; i < argc; ++i)
        std::printf("%s %s\n", argv[i], attempt(argv[i]) ? "allowed" : "denied");
    // Ends as fenceloom-web does: once confined, the clean-ups of a normal
    // exit (a sanitizer's leak check among them, which reads /proc) cannot
    // be relied on.
    std::fflush(stdout);
    _exit(0);
}
