// SPDX-License-Identifier: GPL-3.0-or-later
#include "journal.h"

#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fenceloom {

bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st = {};
    if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int end = 0;
    if (std::sscanf(stream, "%llu:%llu%n", &device, &inode, &end) != 2 || stream[end] != '\0')
        return false;
    return device == st.st_dev && inode == st.st_ino;
}

void log_line(Priority priority, std::string_view text)
{
    std::string prefix;
    if (stderr_is_journal()) {
        prefix += '<';
        prefix += static_cast<char>('0' + static_cast<int>(priority));
        prefix += '>';
    }
    // The name the program was started by: fenceloom-web, fenceloom-user.
    prefix += program_invocation_short_name;
    prefix += ": ";
    // The journal takes each line as an entry of its own, so a text of
    // several lines (nft's answer) needs the priority on every one.
    std::string lines;
    for (;;) {
        const auto lf = text.find('\n');
        lines += prefix;
        lines += text.substr(0, lf);
        lines += '\n';
        if (lf == std::string_view::npos || lf + 1 == text.size())
            break;
        text.remove_prefix(lf + 1);
    }
    // One write for the whole text, so that lines from several threads
    // never mix.
    (void)write_all(STDERR_FILENO, lines);
}

void give_up(std::string_view why, int status)
{
    log_error(why);
    _exit(status);
}

}  // namespace fenceloom
