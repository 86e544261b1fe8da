// fenceloom-user: the administrator's command for the web server's
// accounts. Runs as root, because only root may write the accounts file;
// the web server only reads it.
//
//     fenceloom-user add NAME | passwd NAME | remove NAME | list
//     fenceloom-user token add NAME LABEL [--expires DAYS] | token set NAME LABEL [--expires DAYS]
//                    | token list [NAME] | token remove NAME LABEL
//
// Exit status 0 when done, 1 when it could not be done, 2 for a wrong
// command line or when not run as root.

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
    if (mkdir(savepath.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create " + savepath + ": " + describe_errno(errno);
    dir = Fd(open(savepath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return "cannot open " + savepath + ": " + describe_errno(errno);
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
               (token.expires == 0 ? std::string("never") : utc_time(token.expires)) +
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
                  long long days, const Settings& settings)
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
    if (found != tokens.end() && found->hash == hash) {
        said = "unchanged";
    } else {
        const long long now = std::time(nullptr);
        const Token entry{name, label, now, days == 0 ? 0 : now + days * 86400, hash};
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

int token_command(const std::vector<std::string>& args)
{
    const auto usage = [] {
        return say(exit_usage, "usage: fenceloom-user token add NAME LABEL [--expires DAYS] | token set NAME "
                               "LABEL [--expires DAYS] | token list [NAME] | token remove NAME LABEL");
    };
    if (args.size() < 2)
        return usage();
    const std::string& command = args[1];
    const bool list = command == "list" && args.size() <= 3;
    const bool named = command == "add" || command == "set" || command == "remove";
    long long days = 0;
    if (named && args.size() == 6 && command != "remove" && args[4] == "--expires") {
        const std::string& text = args[5];
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), days);
        if (err != std::errc{} || end != text.data() + text.size() || days < 1 || days > max_token_days)
            return say(exit_usage,
                       "--expires takes a whole number of days from 1 to " + std::to_string(max_token_days));
    } else if (named && args.size() != 4) {
        return usage();
    }
    if (!list && !named)
        return usage();
    if (args.size() >= 3 && !valid_account_name(args[2]))
        return say(exit_usage, "an account name is 1 to 32 of a-z 0-9 _ . - and starts with a letter or _");
    if (named && !fenceloom::valid_token_label(args[3]))
        return say(exit_usage, "a token label is 1 to 64 of A-Z a-z 0-9 _ . -");
    if (geteuid() != 0)
        return say(exit_usage, "must be run as root");

    const Settings& settings = settings_file().check.settings;
    if (list)
        return list_tokens(settings, args.size() == 3 ? &args[2] : nullptr);
    return change_tokens(command, args[2], args[3], days, settings);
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

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    using namespace fenceloom;

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (!args.empty() && args[0] == "token")
        return token_command(args);
    const bool list = args.size() == 1 && args[0] == "list";
    const bool change = args.size() == 2 && (args[0] == "add" || args[0] == "passwd" || args[0] == "remove");
    if (!list && !change)
        return say(exit_usage, "usage: fenceloom-user add NAME | passwd NAME | remove NAME | list");
    if (change && !valid_account_name(args[1]))
        return say(exit_usage, "an account name is 1 to 32 of a-z 0-9 _ . - and starts with a letter or _");
    if (geteuid() != 0)
        return say(exit_usage, "must be run as root");

    const Settings& settings = settings_file().check.settings;
    if (list)
        return list_accounts(accounts_path(settings));
    return change_accounts(args[0], args[1], settings);
}
