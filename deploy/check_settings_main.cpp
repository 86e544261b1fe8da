// fenceloom-check-settings [FILE]: judges a settings file (by default
// /etc/fenceloom) with the supervisor's own code and says what it found.
// The supervisor falls back to its defaults in silence, so this is where an
// administrator learns why.

#include "settings.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// A TOML basic string that holds `text` exactly, so that an empty value or
// trailing space shows.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

void print_settings(const Settings& s)
{
    print_line("settings taken");
    print_line("connection.port = " + std::to_string(s.connection.port));
    print_line("paths.savepath = " + quoted(s.paths.savepath));
    print_line("paths.htmlpath = " + quoted(s.paths.htmlpath));
    print_line("files.nft = " + quoted(s.files.nft));
    print_line("files.test = " + quoted(s.files.test));
    print_line("files.conf = " + quoted(s.files.conf));
    print_line("files.webserver = " + quoted(s.files.webserver));
    print_line("files.tlskey = " + quoted(s.files.tlskey));
    print_line("files.tlscert = " + quoted(s.files.tlscert));
    print_line("commands.reload = " + quoted(s.commands.reload));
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
