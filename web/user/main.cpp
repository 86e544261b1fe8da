// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-user: the administrator's command for the web server's
// accounts and API tokens. Runs as root, because only root may write the
// accounts file; the web server only reads it. Every form is a row of
// `forms` below, which the usage text lists.
//
// Exit status 0 when done (help and version included), 1 when it could not
// be done (not run as root among the reasons), 2 for a wrong command line.

#include "accounts.h"
#include "fd.h"
#include "io.h"
#include "journal.h"
#include "password.h"
#include "settings.h"
#include "tokens.h"
#include "web_settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fenceloom {

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

int say(int status, std::string_view text)
{
    log_error(text);
    return status;
}

// /etc/fenceloom, read once on first use for both its four tables and [web].
const AllSettings& settings_file()
{
    static const AllSettings all = read_all_settings("/etc/fenceloom");
    return all;
}

Failure web_user_group(gid_t& group)
{
    // Read as the web server reads it, so that a [web] table the web server
    // would refuse is refused here too, before an account is written for it.
    if (settings_file().web_refused)
        return settings_file().web_refused;
    const std::string& name = settings_file().web.user;
    const passwd* user = getpwnam(name.c_str());
    if (user == nullptr)
        return "the web server's user " + name +
               " does not exist; create it with `adduser --system --group " + "--no-create-home " + name +
               "`, or name another in [web] user in /etc/fenceloom";
    group = user->pw_gid;
    return std::nullopt;
}

// The password as typed, held only as long as needed and wiped after.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// One line of standard input, read a byte at a time so that nothing past
// the line is consumed, and refused beyond `limit` so that a runaway pipe
// ends in a refusal rather than in memory.
Failure read_bounded_line(Secret& secret, std::size_t limit, std::string_view what, std::string_view unit)
{
    secret.text.reserve(limit + 2);
    for (;;) {
        char c;
        const ssize_t n = read_some(STDIN_FILENO, &c, 1);
        if (n < 0)
            return "cannot read the " + std::string(what) + ": " + describe_errno(errno);
        if (n == 0 || c == '\n')
            break;
        if (secret.text.size() > limit)
            return "the " + std::string(what) + " is longer than " + std::to_string(limit) + " " +
                   std::string(unit);
        secret.text += c;
    }
    return std::nullopt;
}

// One line from standard input, the line feed and one carriage return
// before it dropped: a file written on Windows or a tool that ends lines
// with CR LF must not put the CR into the password.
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
    quiet.c_lflag |= ECHONL;
    (void)write_all(STDERR_FILENO, prompt);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return "cannot turn off echo: " + describe_errno(errno);
    Failure read = read_password_line(secret);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return read;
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

// The web server creates savepath the same way; either may come first.
Failure open_savepath(const std::string& savepath, Fd& dir)
{
    const bool made = mkdir(savepath.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
        return "cannot create " + savepath + ": " + describe_errno(errno);
    dir = Fd(open(savepath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return "cannot open " + savepath + ": " + describe_errno(errno);
    // The umask of the shell it was run from would otherwise decide whether
    // the web user may enter.
    if (made && fchmod(dir.get(), 0755) != 0)
        return "cannot set the mode of " + savepath + ": " + describe_errno(errno);
    // Two runs at once would each write back the list they read, and one
    // change would be lost.
    if (flock(dir.get(), LOCK_EX) != 0)
        return "cannot lock " + savepath + ": " + describe_errno(errno);
    return std::nullopt;
}

auto find_account(std::vector<Account>& accounts, std::string_view name)
{
    return std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.name == name; });
}

int list_accounts(const std::string& path)
{
    std::vector<Account> accounts;
    if (auto f = read_accounts(path, accounts))
        return say(exit_failed, *f);
    std::string out;
    for (const Account& account : accounts)
        out += account.name + "\n";
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the list: " + *f);
    return 0;
}

// ---- API tokens: fenceloom-user token ...

constexpr long long max_token_days = 3650;

using fenceloom::Token;

auto find_token(std::vector<Token>& tokens, std::string_view name, std::string_view label)
{
    return std::find_if(tokens.begin(), tokens.end(),
                        [&](const Token& t) { return t.account == name && t.label == label; });
}

std::string utc_time(long long seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    char text[32] = "?";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A token given on standard input, for `token set`: one line, bounded like
// a password so that a runaway pipe ends in a refusal.
Failure read_token_line(Secret& token)
{
    if (Failure f = read_bounded_line(token, 128, "token", "characters"))
        return f;
    if (!fenceloom::valid_token_text(token.text))
        return "a token is 43 to 128 of A-Z a-z 0-9 _ - (for example 64 hex digits from `openssl rand -hex "
               "32`)";
    return std::nullopt;
}

int list_tokens(const Settings& settings, const std::string* name)
{
    std::vector<Token> tokens;
    if (auto f = fenceloom::read_tokens(fenceloom::tokens_path(settings), tokens))
        return say(exit_failed, *f);
    const long long now = std::time(nullptr);
    std::string out;
    for (const Token& token : tokens) {
        if (name != nullptr && token.account != *name)
            continue;
        out += token.account + " " + token.label + " " + utc_time(token.created) + " " +
               (token.expires == 0 ? std::string("never") : utc_time(token.expires)) + " " +
               (token.read_only ? "read-only" : "full") +
               (token.expires != 0 && token.expires <= now ? " expired" : "") + "\n";
    }
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the list: " + *f);
    return 0;
}

// add: a new token, printed once; set: the token read from standard input,
// so that configuration management can keep its value, reported as added,
// replaced or unchanged; remove: the token goes.
int change_tokens(const std::string& command, const std::string& name, const std::string& label,
                  long long days, bool read_only, const Settings& settings)
{
    gid_t group = 0;
    if (auto f = web_user_group(group))
        return say(exit_failed, *f);
    Fd savepath;
    if (auto f = open_savepath(settings.paths.savepath, savepath))
        return say(exit_failed, *f);
    const std::string path = fenceloom::tokens_path(settings);
    std::vector<Token> tokens;
    if (auto f = fenceloom::read_tokens(path, tokens))
        return say(exit_failed, *f);
    auto found = find_token(tokens, name, label);

    if (command == "remove") {
        if (found == tokens.end())
            return say(exit_failed, "the account " + name + " has no token " + label);
        tokens.erase(found);
        if (auto f = fenceloom::write_tokens(path, tokens, group))
            return say(exit_failed, *f);
        return 0;
    }

    std::vector<Account> accounts;
    if (auto f = read_accounts(accounts_path(settings), accounts))
        return say(exit_failed, *f);
    if (find_account(accounts, name) == accounts.end())
        return say(exit_failed, "there is no account " + name);
    if (command == "add" && found != tokens.end())
        return say(exit_failed, "the account " + name + " has a token " + label +
                                    " already; remove it first or choose another label");

    Secret token;
    if (auto f = command == "add" ? fenceloom::new_token(token.text) : read_token_line(token))
        return say(exit_failed, *f);
    const std::string hash = fenceloom::token_hash(token.text);
    std::string_view said = "added";
    if (found != tokens.end() && found->hash == hash && found->read_only == read_only) {
        said = "unchanged";
    } else {
        const long long now = std::time(nullptr);
        const Token entry{name, label, now, days == 0 ? 0 : now + days * 86400, hash, read_only};
        if (found == tokens.end()) {
            tokens.push_back(entry);
        } else {
            *found = entry;
            said = "replaced";
        }
        if (auto f = fenceloom::write_tokens(path, tokens, group))
            return say(exit_failed, *f);
    }
    const std::string out = std::string(command == "add" ? token.text : said) + "\n";
    if (auto f = write_all(STDOUT_FILENO, out))
        return say(exit_failed, "cannot write the token: " + *f);
    return 0;
}

// An account's tokens go with it, so that an account added later under the
// same name does not inherit them.
Failure remove_tokens_of(const std::string& name, const Settings& settings, gid_t group)
{
    const std::string path = fenceloom::tokens_path(settings);
    std::vector<Token> tokens;
    if (auto f = fenceloom::read_tokens(path, tokens))
        return f;
    const auto kept =
        std::remove_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.account == name; });
    if (kept == tokens.end())
        return std::nullopt;
    tokens.erase(kept, tokens.end());
    return fenceloom::write_tokens(path, tokens, group);
}

int change_accounts(std::string_view command, const std::string& name, const Settings& settings)
{
    gid_t group = 0;
    if (auto f = web_user_group(group))
        return say(exit_failed, *f);
    Fd savepath;
    if (auto f = open_savepath(settings.paths.savepath, savepath))
        return say(exit_failed, *f);
    const std::string path = accounts_path(settings);
    std::vector<Account> accounts;
    if (auto f = read_accounts(path, accounts))
        return say(exit_failed, *f);

    auto found = find_account(accounts, name);
    if (command == "add" && found != accounts.end())
        return say(exit_failed, "the account " + name + " exists already; use passwd to change its password");
    if (command != "add" && found == accounts.end())
        return say(exit_failed, "there is no account " + name);

    if (command == "remove") {
        if (auto f = remove_tokens_of(name, settings, group))
            return say(exit_failed, *f);
        accounts.erase(found);
    } else {
        Secret password;
        if (auto f = ask_password(password))
            return say(exit_failed, *f);
        std::string hash = hash_password(password.text);
        if (command == "add")
            accounts.push_back({name, std::move(hash)});
        else
            found->hash = std::move(hash);
    }
    if (auto f = write_accounts(path, accounts, group))
        return say(exit_failed, *f);
    return 0;
}

// ---- The command line

constexpr const char* usage_text =
    "usage: fenceloom-user add NAME\n"
    "       fenceloom-user passwd NAME\n"
    "       fenceloom-user remove NAME\n"
    "       fenceloom-user list\n"
    "       fenceloom-user token add NAME LABEL [--expires=DAYS] [--read-only]\n"
    "       fenceloom-user token set NAME LABEL [--expires=DAYS] [--read-only]\n"
    "       fenceloom-user token list [NAME]\n"
    "       fenceloom-user token remove NAME LABEL\n"
    "       fenceloom-user --help | --version\n";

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

struct CommandLine {
    std::vector<std::string> words;  // the command and its operands
    long long days = 0;              // --expires; 0 for never
    bool expires_given = false;
    bool read_only = false;
};

using Action = int (*)(const CommandLine& line, const Settings& settings);

// One form of the command: its words, how many operands follow them, and
// whether it takes the token options.
struct Form {
    std::vector<std::string_view> command;
    std::size_t min_operands;
    std::size_t max_operands;
    bool token_options;
    Action action;
};

const std::string& operand(const CommandLine& line, std::size_t command_words, std::size_t i)
{
    return line.words[command_words + i];
}

// clang-format off
const std::vector<Form> forms = {
    {{"add"},             1, 1, false, [](const CommandLine& l, const Settings& s) { return change_accounts("add", operand(l, 1, 0), s); }},
    {{"passwd"},          1, 1, false, [](const CommandLine& l, const Settings& s) { return change_accounts("passwd", operand(l, 1, 0), s); }},
    {{"remove"},          1, 1, false, [](const CommandLine& l, const Settings& s) { return change_accounts("remove", operand(l, 1, 0), s); }},
    {{"list"},            0, 0, false, [](const CommandLine&, const Settings& s) { return list_accounts(accounts_path(s)); }},
    {{"token", "add"},    2, 2, true,  [](const CommandLine& l, const Settings& s) { return change_tokens("add", operand(l, 2, 0), operand(l, 2, 1), l.days, l.read_only, s); }},
    {{"token", "set"},    2, 2, true,  [](const CommandLine& l, const Settings& s) { return change_tokens("set", operand(l, 2, 0), operand(l, 2, 1), l.days, l.read_only, s); }},
    {{"token", "list"},   0, 1, false, [](const CommandLine& l, const Settings& s) { return list_tokens(s, l.words.size() == 3 ? &l.words[2] : nullptr); }},
    {{"token", "remove"}, 2, 2, false, [](const CommandLine& l, const Settings& s) { return change_tokens("remove", operand(l, 2, 0), operand(l, 2, 1), 0, false, s); }},
};
// clang-format on

int usage_error(std::string_view why)
{
    log_error(why);
    (void)write_all(STDERR_FILENO, usage_text);
    return exit_usage;
}

int print_and_exit(std::string_view text)
{
    if (auto f = write_all(STDOUT_FILENO, text))
        return say(exit_failed, "cannot write: " + *f);
    return 0;
}

const Form* find_form(const std::vector<std::string>& words)
{
    for (const Form& form : forms) {
        const std::size_t n = form.command.size();
        if (words.size() < n || !std::equal(form.command.begin(), form.command.end(), words.begin()))
            continue;
        if (words.size() - n >= form.min_operands && words.size() - n <= form.max_operands)
            return &form;
    }
    return nullptr;
}

// Names and labels are checked before anything is read or written, and
// whoever runs the command: a wrong command line is the same for everyone.
Failure check_operands(const Form& form, const CommandLine& line)
{
    const std::size_t first = form.command.size();
    if (line.words.size() > first && !valid_account_name(line.words[first]))
        return std::string("an account name is 1 to 32 of a-z 0-9 _ . - and starts with a letter or _");
    if (line.words.size() > first + 1 && !fenceloom::valid_token_label(line.words[first + 1]))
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
            return print_and_exit(std::string(usage_text) + help_text);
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
    line.words.assign(argv + optind, argv + argc);
    const Form* form = find_form(line.words);
    if (form == nullptr)
        return usage_error(line.words.empty() ? "no command given" : "no such command form");
    if (!form->token_options && (line.expires_given || line.read_only))
        return usage_error("--expires and --read-only go only with token add and token set");
    if (Failure f = check_operands(*form, line))
        return say(exit_usage, *f);
    if (geteuid() != 0)
        return say(exit_failed, "must be run as root");
    return form->action(line, settings_file().check.settings);
}
