// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve.h"

#include "failure.h"
#include "fatal.h"
#include "install.h"
#include "protocol.h"
#include "text.h"

#include <cerrno>
#include <csignal>

namespace fenceloom {

// Each request line is decoded, decrypted and checked as UTF-8 before its command is looked at. An
// install runs to its end and its result is sent back before the next read. The handler and the
// loop share only this flag.
std::atomic<bool> term_flag{false};
// A lock inside the atomic could deadlock if the signal interrupted its holder.
static_assert(std::atomic<bool>::is_always_lock_free, "term_flag is set from a signal handler");

namespace {

void on_sigterm(int, siginfo_t*, void*)
{
    term_flag.store(true, std::memory_order_seq_cst);
}

}  // namespace

void install_term_handler()
{
    struct sigaction action = {};
    action.sa_sigaction = on_sigterm;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        fatal_stop(step_failed, "installing the SIGTERM handler: " + describe_errno(errno));
}

void run_command_loop(const Settings& settings, const ChannelKeys& keys, ServerChannel& channel,
                      std::string& line)
{
    std::string ciphertext;
    std::string command;
    // A SIGTERM landing while receive_line waits takes effect only after one more line is received
    // and handled.
    while (!term_flag.load(std::memory_order_seq_cst)) {
        line.clear();
        receive_line(channel, line);
        if (auto error = decode_request_line(line, ciphertext))
            fatal_stop(step_failed, describe_decode_error(*error));
        if (Failure f = decrypt_command(keys.key, keys.iv, ciphertext, command))
            fatal_stop(step_failed, "decrypting a request: " + *f);
        if (!is_utf8(command))
            fatal_stop(step_failed, "decrypted command did not contain valid UTF-8");
        // Other commands get no response line, so the peer must not wait for one.
        if (command != "install")
            continue;
        // The result travels as hex: OK becomes 4f4b and a newline.
        send_line(channel, encode_response_line(run_install(settings)));
    }
}

}  // namespace fenceloom
