// SPDX-License-Identifier: GPL-3.0-or-later
#include "failure.h"

#include <openssl/err.h>

#include <cstring>

namespace fenceloom {

// Builds the one-line texts that failures carry, from an errno value or from the errors OpenSSL
// has queued for the calling thread.
std::string describe_errno(int err)
{
    const char* name = strerrorname_np(err);
    std::string text = "errno " + std::to_string(err);
    text += " (";
    // strerrorname_np returns null for a number it does not know, and a null pointer must not be
    // appended to a string.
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
        // The data pointer is readable text only when ERR_TXT_STRING is set.
        if ((flags & ERR_TXT_STRING) && data && *data) {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text.empty() ? "OpenSSL reported failure with an empty error queue" : text;
}

}  // namespace fenceloom
