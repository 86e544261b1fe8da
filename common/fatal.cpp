#include "fatal.h"

#include "io.h"

#include <openssl/err.h>

#include <cstring>
#include <unistd.h>

std::string describe_errno(int err)
{
    const char* name = strerrorname_np(err);
    std::string text = "errno " + std::to_string(err);
    text += " (";
    text += name ? name : "unknown";
    text += "): ";
    text += std::strerror(err);
    return text;
}

std::string describe_openssl_errors()
{
    std::string text;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
        char entry[256];
        ERR_error_string_n(code, entry, sizeof entry);
        if (!text.empty())
            text += "; ";
        text += entry;
        if ((flags & ERR_TXT_STRING) && data && *data) {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text.empty() ? "OpenSSL reported failure with an empty error queue" : text;
}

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
