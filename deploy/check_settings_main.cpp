// fenceloom-check-settings [FILE]: judges a settings file (by default
// /etc/fenceloom) with the supervisor's own code and says what it found.
// The supervisor falls back to its defaults in silence, so this is where an
// administrator learns why.

#include "settings.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

void print_settings(const Settings& s)
{
    print_line("settings taken");
    print_line("connection.port = " + std::to_string(s.connection.port));
    print_line("paths.savepath = " + toml_quote(s.paths.savepath));
    print_line("paths.htmlpath = " + toml_quote(s.paths.htmlpath));
    print_line("files.nft = " + toml_quote(s.files.nft));
    print_line("files.test = " + toml_quote(s.files.test));
    print_line("files.conf = " + toml_quote(s.files.conf));
    print_line("files.webserver = " + toml_quote(s.files.webserver));
    print_line("files.tlskey = " + toml_quote(s.files.tlskey));
    print_line("files.tlscert = " + toml_quote(s.files.tlscert));
    print_line("commands.reload = " + toml_quote(s.commands.reload));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::fputs("usage: fenceloom-check-settings [FILE]\n", stderr);
        return 2;
    }
    const char* path = argc == 2 ? argv[1] : "/etc/fenceloom";
    const SettingsCheck check = check_settings_file(path);
    if (!check.reasons.empty()) {
        for (const std::string& reason : check.reasons)
            print_line(reason);
        return 1;
    }
    print_settings(check.settings);
    for (const std::string& name : check.ignored)
        print_line("ignored by the supervisor: " + name);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
