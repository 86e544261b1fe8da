// fenceloom-check-settings [FILE]: judges a settings file (by default
// /etc/fenceloom) with the supervisor's own code and says what it found.
// The supervisor falls back to its defaults in silence, so this is where an
// administrator learns why.

#include "settings.h"

#include <cstdio>
#include <string>

namespace fenceloom {

namespace {

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    using namespace fenceloom;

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
    print_line("settings taken");
    std::fputs(settings_toml(check.settings).c_str(), stdout);
    for (const std::string& name : check.ignored)
        print_line("ignored by the supervisor: " + name);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
