// SPDX-License-Identifier: GPL-3.0-or-later
#include "fatal.h"

#include "io.h"

#include <string>
#include <unistd.h>

namespace fenceloom {

void fatal_stop(std::string_view message, std::string_view description, std::source_location where)
{
    // Only the tail of the build path: enough to find the line, without the
    // build machine's directories.
    std::string_view file = where.file_name();
    if (auto at = file.rfind("src/"); at != std::string_view::npos)
        file.remove_prefix(at);

    // The fresh line keeps the diagnostic apart from a half-written line of
    // the web server, which shares this standard error.
    std::string text = "\nfenceloom: thread 'main' stopped at ";
    text += file;
    text += ':';
    text += std::to_string(where.line());
    text += ": ";
    text += message;
    text += ": ";
    text += description;
    text += '\n';
    // Nothing is left to report a failed diagnostic to.
    (void)write_all(STDERR_FILENO, text);
    _exit(101);
}

}  // namespace fenceloom
