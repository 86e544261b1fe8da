// SPDX-License-Identifier: GPL-3.0-or-later
#include "terminal_input.h"

#include "io.h"
#include "password.h"

#include <openssl/crypto.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace fenceloom {

namespace {

// A file written on Windows or a tool that ends lines with CR LF must not
// put the CR into the password.
Failure read_password_line(Secret& secret)
{
    if (Failure f = read_bounded_line(secret, max_password_bytes, "password", "bytes"))
        return f;
    if (!secret.text.empty() && secret.text.back() == '\r')
        secret.text.pop_back();
    return std::nullopt;
}

Failure prompt_password(std::string_view prompt, Secret& secret)
{
    termios saved = {};
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return "cannot read the terminal settings: " + describe_errno(errno);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key's line feed, so the next prompt or message starts on its
    // own line.
    quiet.c_lflag |= ECHONL;
    (void)write_all(STDERR_FILENO, prompt);
    // TCSAFLUSH discards input typed but not yet read, so keys pressed while echo was on do not
    // become part of the password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return "cannot turn off echo: " + describe_errno(errno);
    // The result is kept rather than returned at once, so that echo comes back on after a failed
    // read too.
    Failure read = read_password_line(secret);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return read;
}

}  // namespace

Secret::~Secret()
{
    // A plain memset just before the string is freed could be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(text.data(), text.size());
}

Failure read_bounded_line(Secret& secret, std::size_t limit, std::string_view what, std::string_view unit)
{
    // Reserving the largest size up front keeps the string from reallocating as it grows, which
    // would leave unwiped copies behind.
    secret.text.reserve(limit + 2);
    for (;;) {
        char c;
        const ssize_t n = read_some(STDIN_FILENO, &c, 1);
        if (n < 0)
            return "cannot read the " + std::string(what) + ": " + describe_errno(errno);
        if (n == 0 || c == '\n')
            break;
        // Tested before the append, so limit + 1 bytes get through: with 1024, the 1025th is
        // stored and the 1026th refused. That leaves room for a carriage return after a password
        // of full length; the callers check the exact length afterwards.
        if (secret.text.size() > limit)
            return "the " + std::string(what) + " is longer than " + std::to_string(limit) + " " +
                   std::string(unit);
        secret.text += c;
    }
    return std::nullopt;
}

Failure ask_password(Secret& password)
{
    if (!isatty(STDIN_FILENO)) {
        if (auto f = read_password_line(password))
            return f;
    } else {
        Secret again;
        const std::string prompt =
            "New password (at least " + std::to_string(min_password_characters) + " characters): ";
        if (auto f = prompt_password(prompt, password))
            return f;
        if (auto f = prompt_password("Repeat the password: ", again))
            return f;
        if (password.text != again.text)
            return "the two passwords differ";
    }
    return check_new_password(password.text);
}

}  // namespace fenceloom
