// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-check-settings [FILE]: judges a settings file (by default
// /etc/fenceloom) with the supervisor's own code for its four tables and the
// web server's own code for [web], and says what it found. The supervisor
// falls back to its defaults in silence and the web server refuses to
// start, so this is where an administrator learns why, before a restart.

#include "web_settings.h"

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text = "usage: fenceloom-check-settings [FILE]\n"
                                   "       fenceloom-check-settings --help | --version\n";

constexpr const char* help_text =
    "Says whether fenceloom and fenceloom-web take a settings file (by default\n"
    "/etc/fenceloom): every value of a good file on standard output, every\n"
    "reason of a bad one on standard error.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 taken, 1 refused or unreadable, 2 wrong command line.\n";

void print(std::FILE* stream, const std::string& line)
{
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
}

int usage_error(const std::string& why)
{
    print(stderr, "fenceloom-check-settings: " + why);
    std::fputs(usage_text, stderr);
    return exit_usage;
}

int check(const char* path)
{
    const AllSettings all = read_all_settings(path);
    std::vector<std::string> reasons = all.check.reasons;
    reasons.insert(reasons.end(), all.web_reasons.begin(), all.web_reasons.end());
    if (!reasons.empty()) {
        for (const std::string& reason : reasons)
            print(stderr, reason);
        return exit_refused;
    }
    print(stdout, "settings taken");
    std::fputs(settings_toml(all.check.settings).c_str(), stdout);
    std::fputs(keys_toml(web_settings_keys(), all.web).c_str(), stdout);
    // [web] is judged above; what remains is read by neither program.
    for (const std::string& name : all.check.ignored)
        if (name != "web")
            print(stdout, "ignored: " + name);
    return std::fflush(stdout) == 0 ? 0 : exit_refused;
}

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    using namespace fenceloom;

    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "hV", options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            std::fputs(usage_text, stdout);
            std::fputs(help_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : exit_refused;
        case 'V':
            print(stdout, "fenceloom-check-settings " FENCELOOM_VERSION);
            return std::fflush(stdout) == 0 ? 0 : exit_refused;
        default:
            return usage_error("unknown option " + std::string(argv[optind - 1]));
        }
    }
    if (argc - optind > 1)
        return usage_error("one settings file at most");
    return check(optind < argc ? argv[optind] : "/etc/fenceloom");
}
