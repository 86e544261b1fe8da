// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-user: the administrator's command for the web server's
// accounts and API tokens. Runs as root, because only root may write the
// accounts file; the web server only reads it. Every form is a row of
// `commands` below, which the usage text lists.
//
// Exit status 0 when done (help and version included), 1 when it could not
// be done (not run as root among the reasons), 2 for a wrong command line.

#include "account_commands.h"
#include "accounts.h"
#include "command.h"
#include "io.h"
#include "savepath.h"
#include "token_commands.h"
#include "tokens.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

namespace {

// One form of the command: its words, how many operands follow them,
// whether it takes the token options, its handler and its line of the
// usage text.
struct Command {
    std::vector<std::string_view> words;
    std::size_t min_operands;
    std::size_t max_operands;
    bool token_options;
    CommandHandler handler;
    std::string_view usage;
};

// clang-format off
const std::vector<Command> commands = {
    {{"add"},             1, 1, false, add_account,     "add NAME"},
    {{"passwd"},          1, 1, false, change_password, "passwd NAME"},
    {{"remove"},          1, 1, false, remove_account,  "remove NAME"},
    {{"list"},            0, 0, false, list_accounts,   "list"},
    {{"token", "add"},    2, 2, true,  add_token,       "token add NAME LABEL [--expires=DAYS] [--read-only]"},
    {{"token", "set"},    2, 2, true,  set_token,       "token set NAME LABEL [--expires=DAYS] [--read-only]"},
    {{"token", "list"},   0, 1, false, list_tokens,     "token list [NAME]"},
    {{"token", "remove"}, 2, 2, false, remove_token,    "token remove NAME LABEL"},
};
// clang-format on

std::string usage_text()
{
    std::string text;
    for (const Command& command : commands)
        text += std::string(text.empty() ? "usage: " : "       ") + "fenceloom-user " +
                std::string(command.usage) + "\n";
    return text + "       fenceloom-user --help | --version\n";
}

constexpr const char* help_text =
    "Manages the accounts that may sign in to fenceloom-web and their API tokens.\n"
    "Must be run as root. add and passwd read the password from the terminal,\n"
    "twice, or one line of standard input; token add prints the new token once;\n"
    "token set reads the token from standard input.\n"
    "\n"
    "  --expires=DAYS  the token ends after DAYS days (1 to 3650); never without\n"
    "  --read-only     the token may read (the ruleset, the history, the session,\n"
    "                  /metrics) and change nothing\n"
    "  -h, --help      show this text and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 not done, 2 wrong command line.\n";

int usage_error(std::string_view why)
{
    log_error(why);
    (void)write_all(STDERR_FILENO, usage_text());
    return exit_usage;
}

int print_and_exit(std::string_view text)
{
    if (auto f = write_all(STDOUT_FILENO, text))
        return say(exit_failed, "cannot write: " + *f);
    return 0;
}

const Command* find_command(const std::vector<std::string>& words)
{
    for (const Command& command : commands) {
        const std::size_t n = command.words.size();
        if (words.size() < n || !std::equal(command.words.begin(), command.words.end(), words.begin()))
            continue;
        if (words.size() - n >= command.min_operands && words.size() - n <= command.max_operands)
            return &command;
    }
    return nullptr;
}

// Names and labels are checked before anything is read or written, and
// whoever runs the command: a wrong command line is the same for everyone.
Failure check_operands(const CommandLine& line)
{
    if (!line.operands.empty() && !valid_account_name(line.operands[0]))
        return std::string("an account name is 1 to 32 of a-z 0-9 _ . - and starts with a letter or _");
    if (line.operands.size() > 1 && !valid_token_label(line.operands[1]))
        return std::string("a token label is 1 to 64 of A-Z a-z 0-9 _ . -");
    return std::nullopt;
}

bool read_days(const char* text, long long& days)
{
    const std::string_view view(text);
    const auto [end, err] = std::from_chars(view.data(), view.data() + view.size(), days);
    return err == std::errc{} && end == view.data() + view.size() && days >= 1 && days <= max_token_days;
}

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    using namespace fenceloom;

    enum : int { opt_expires = 256, opt_read_only };
    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"expires", required_argument, nullptr, opt_expires},
        {"read-only", no_argument, nullptr, opt_read_only},
        {nullptr, 0, nullptr, 0},
    };
    CommandLine line;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":hV", options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            return print_and_exit(usage_text() + help_text);
        case 'V':
            return print_and_exit("fenceloom-user " FENCELOOM_VERSION "\n");
        case opt_expires:
            if (!read_days(optarg, line.days))
                return usage_error("--expires takes a whole number of days from 1 to " +
                                   std::to_string(max_token_days));
            line.expires_given = true;
            break;
        case opt_read_only:
            line.read_only = true;
            break;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            return usage_error("unknown option " + std::string(argv[optind - 1]));
        }
    }
    const std::vector<std::string> words(argv + optind, argv + argc);
    const Command* command = find_command(words);
    if (command == nullptr)
        return usage_error(words.empty() ? "no command given" : "no such command form");
    if (!command->token_options && (line.expires_given || line.read_only))
        return usage_error("--expires and --read-only go only with token add and token set");
    line.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(command->words.size()), words.end());
    if (Failure f = check_operands(line))
        return say(exit_usage, *f);
    if (geteuid() != 0)
        return say(exit_failed, "must be run as root");
    return command->handler(line, settings_file().check.settings);
}
