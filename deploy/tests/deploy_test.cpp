// SPDX-License-Identifier: GPL-3.0-or-later
// The files an administrator installs: the example settings file, the
// manual page, the systemd units and the Debian package's settings file.

#include "harness.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

namespace fs = std::filesystem;

// An installed file, which must be there.
std::string read_installed_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A settings file that fails to load also yields the defaults, so comparing
// the example with the defaults alone would prove nothing. Each row changes
// one value in the text: the result must differ from the defaults in that
// field only, which shows that the file loads, holds that key, and holds it
// at its default.
TEST(ExampleSettingsFile, HoldsEveryKeyAtItsDefault)
{
    const std::string example = read_installed_file(FENCELOOM_DEPLOY_DIR "/fenceloom.toml");
    struct Row {
        std::string assignment;
        std::string replacement;
        std::function<void(Settings&)> expect_change;
    };
    const std::vector<Row> rows = {
        {"port = 1969", "port = 1970", [](Settings& s) { s.connection.port = 1970; }},
        {"savepath = \"/var/lib/fenceloom\"", "savepath = \"x\"",
         [](Settings& s) { s.paths.savepath = "x"; }},
        {"htmlpath = \"/opt/fenceloom/html\"", "htmlpath = \"x\"",
         [](Settings& s) { s.paths.htmlpath = "x"; }},
        {"nft = \"/usr/sbin/nft\"", "nft = \"x\"", [](Settings& s) { s.files.nft = "x"; }},
        {"test = \"/tmp/nftables.conf\"", "test = \"x\"", [](Settings& s) { s.files.test = "x"; }},
        {"conf = \"/etc/nftables.conf\"", "conf = \"x\"", [](Settings& s) { s.files.conf = "x"; }},
        {"webserver = \"/opt/fenceloom/sbin/webserver\"", "webserver = \"x\"",
         [](Settings& s) { s.files.webserver = "x"; }},
        {"tlskey = \"/opt/fenceloom/tls/nftables.key\"", "tlskey = \"x\"",
         [](Settings& s) { s.files.tlskey = "x"; }},
        {"tlscert = \"/opt/fenceloom/tls/nftables.crt\"", "tlscert = \"x\"",
         [](Settings& s) { s.files.tlscert = "x"; }},
        {"reload = \"systemctl reload nftables\"", "reload = \"x\"",
         [](Settings& s) { s.commands.reload = "x"; }},
    };
    EXPECT_EQ(settings_from_text(example), Settings{});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.assignment);
        const std::size_t at = example.find("\n" + row.assignment + "\n");
        ASSERT_NE(at, std::string::npos) << "the example does not set this key to its default";
        std::string changed = example;
        changed.replace(at + 1, row.assignment.size(), row.replacement);
        Settings expected;
        row.expect_change(expected);
        EXPECT_EQ(settings_from_text(changed), expected);
    }
}

// The values of every key of a unit file, in file order; "-" prefixes kept.
std::map<std::string, std::vector<std::string>> unit_values(const std::string& unit)
{
    std::map<std::string, std::vector<std::string>> values;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos)
            continue;
        std::istringstream words(line.substr(equals + 1));
        for (std::string word; words >> word;)
            values[line.substr(0, equals)].push_back(word);
    }
    return values;
}

// The package's /etc/fenceloom is refused as a whole over one typo, and the
// supervisor says nothing about it: it would then run with the defaults,
// which name no installed web server.
TEST(DebianSettingsFile, IsTakenWithTheInstalledPaths)
{
    const SettingsCheck check =
        check_settings_text(read_installed_file(FENCELOOM_DEBIAN_DIR "/settings.toml"));
    EXPECT_EQ(check.reasons, std::vector<std::string>{});
    Settings expected;
    expected.connection.port = 1969;
    expected.paths = {"/var/lib/fenceloom", "/usr/share/fenceloom/html"};
    expected.files = {"/usr/sbin/nft",
                      "/run/fenceloom/candidate.nft",
                      "/etc/nftables.conf",
                      "/usr/sbin/fenceloom-web",
                      "/etc/fenceloom.d/tls/fenceloom.key",
                      "/etc/fenceloom.d/tls/fenceloom.crt"};
    expected.commands.reload = "systemctl --job-mode=ignore-dependencies reload nftables";
    EXPECT_EQ(check.settings, expected);
}

// The unit names by hand what the shipped settings name: the live file it
// may write (and whose renames fenceloom-live.path follows), the candidate's
// directory and the save path it creates, and the settings, page and TLS
// files it lets the service see.
TEST(SystemdUnit, AllowsWhatTheShippedSettingsName)
{
    const Settings settings =
        check_settings_text(read_installed_file(FENCELOOM_DEBIAN_DIR "/settings.toml")).settings;
    auto unit = unit_values(read_installed_file(FENCELOOM_UNIT));
    auto path_unit = unit_values(read_installed_file(FENCELOOM_DEPLOY_DIR "/fenceloom-live.path"));
    auto follow = unit_values(read_installed_file(FENCELOOM_LIVE_UNIT));

    EXPECT_EQ(unit["BindPaths"], std::vector<std::string>{settings.files.conf})
        << "the service may write exactly the live file";
    EXPECT_EQ(path_unit["PathChanged"], std::vector<std::string>{settings.files.conf});
    ASSERT_FALSE(follow["ExecStart"].empty());
    EXPECT_EQ(follow["ExecStart"].back(), settings.files.conf);
    EXPECT_EQ("/run/" + unit["RuntimeDirectory"].at(0), fs::path(settings.files.test).parent_path().string());
    EXPECT_EQ("/var/lib/" + unit["StateDirectory"].at(0), settings.paths.savepath);

    // Each file the service reads must lie in a directory it sees (/usr
    // is left in view as a whole) or be bound in.
    const std::vector<std::string>& hidden = unit["TemporaryFileSystem"];
    std::vector<std::string> bound;
    for (std::string path : unit["BindReadOnlyPaths"])
        bound.push_back(path[0] == '-' ? path.substr(1) : path);
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), "/etc:ro"), hidden.end());
    for (const std::string& file :
         {std::string("/etc/fenceloom"), settings.files.tlskey, settings.files.tlscert,
          settings.paths.htmlpath, settings.files.webserver, settings.files.nft}) {
        SCOPED_TRACE(file);
        bool seen = !std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) {
            const std::string dir = h.substr(0, h.find(':'));
            return file.rfind(dir + "/", 0) == 0 || file == dir;
        });
        for (const std::string& b : bound)
            seen = seen || file == b || file.rfind(b + "/", 0) == 0;
        EXPECT_TRUE(seen) << "hidden from the service";
    }
}

TEST(ManualPage, RendersWithEverySectionAndNoWarnings)
{
    const CommandResult rendered =
        run_command("MANWIDTH=80 man --warnings -l " FENCELOOM_DEPLOY_DIR "/fenceloom.8");
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "SETTINGS", "RULESET INSTALLATION",
                                "PROTOCOL", "SIGNALS", "EXIT STATUS", "DIAGNOSTICS", "FILES"})
        EXPECT_NE(rendered.output.find("\n" + std::string(section) + "\n"), std::string::npos)
            << "no section " << section;
    for (const char* key :
         {"connection.port", "paths.savepath", "paths.htmlpath", "files.nft", "files.test", "files.conf",
          "files.webserver", "files.tlskey", "files.tlscert", "commands.reload"})
        EXPECT_NE(rendered.output.find(key), std::string::npos) << "setting not documented: " << key;
    EXPECT_EQ(rendered.output.find("warning"), std::string::npos) << rendered.output;
}

// The page's SETTINGS entries are written by hand but must say what the
// rows say: the same keys in the same order, each tagged with its type,
// range and default and opened by its one-line meaning.
TEST(ManualPage, DescribesEveryKeyAsTheReaderKnowsIt)
{
    const std::vector<std::vector<std::string>> entries =
        manual_entries(read_installed_file(FENCELOOM_DEPLOY_DIR "/fenceloom.8"), "SETTINGS");
    std::vector<std::string> documented;
    for (const std::vector<std::string>& entry : entries)
        documented.push_back(entry.size() < 2 ? "(no text)" : entry[0] + "\n" + entry[1]);
    std::vector<std::string> expected;
    for (const SettingsKey& key : settings_keys()) {
        const KeyValue value = key.place.get(Settings{});
        const std::string kind =
            key.place.kind == KeyKind::text
                ? "\" (text, default \" " + roff_argument(std::get<std::string>(value)) + " )"
                : "\" (integer " + std::to_string(key.rule.low) + "\\(en" + std::to_string(key.rule.high) +
                      ", default " + std::to_string(std::get<std::int64_t>(value)) + ")\"";
        expected.push_back(".BR " + roff_argument(key_name(key)) + " " + kind + "\n" +
                           std::string(key.meaning));
    }
    EXPECT_EQ(documented, expected);
}

// systemd-analyze verify works without a running systemd, but a container
// may lack parts it needs. It is trusted only after it has passed a minimal
// unit and failed a broken one here; otherwise the test is skipped.
TEST(SystemdUnit, PassesSystemdAnalyzeVerify)
{
    if (run_command("command -v systemd-analyze").status != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir scratch;
    const std::string control = "[Service]\nType=exec\nExecStart=/bin/true\n";
    write_file(scratch.file("control-good.service"), control);
    write_file(scratch.file("control-bad.service"), control + "ProtectSystem=bogus\n");
    const CommandResult good = run_command("systemd-analyze verify " + scratch.file("control-good.service"));
    const CommandResult bad = run_command("systemd-analyze verify " + scratch.file("control-bad.service"));
    if (good.status != 0 || good.output != "" || bad.output == "")
        GTEST_SKIP() << "systemd-analyze verify does not judge units here: a minimal unit gave status "
                     << good.status << " \"" << good.output << "\", a broken one \"" << bad.output << "\"";

    // The installed units name the installed programs; verify checks that
    // ExecStart and ExecStop exist, so these copies name the ones in the
    // build and source trees. The manual page is looked up too, through
    // MANPATH.
    const auto with_command = [](std::string unit, const std::string& key, const std::string& command) {
        const std::string line = "\n" + key + "=";
        const std::size_t at = unit.find(line);
        EXPECT_NE(at, std::string::npos) << key;
        const std::size_t end = unit.find('\n', at + 1);
        return unit.replace(at, end - at, line + command);
    };
    write_file(scratch.file("fenceloom.service"),
               with_command(with_command(read_installed_file(FENCELOOM_UNIT), "ExecStart", FENCELOOM_BINARY),
                            "ExecStop", "+" FENCELOOM_DEPLOY_DIR "/stop-web.sh $MAINPID"));
    write_file(scratch.file("fenceloom-live.service"),
               with_command(read_installed_file(FENCELOOM_LIVE_UNIT), "ExecStart",
                            FENCELOOM_DEPLOY_DIR "/follow-live.sh /etc/nftables.conf"));
    fs::copy_file(FENCELOOM_DEPLOY_DIR "/fenceloom-live.path", scratch.file("fenceloom-live.path"));
    write_file(scratch.file("fenceloom-kernel.service"),
               with_command(read_installed_file(FENCELOOM_KERNEL_UNIT), "ExecStart",
                            FENCELOOM_DEPLOY_DIR "/list-kernel.sh /run/fenceloom"));
    fs::copy_file(FENCELOOM_DEPLOY_DIR "/fenceloom-kernel.path", scratch.file("fenceloom-kernel.path"));
    fs::create_directories(scratch.file("man/man8"));
    fs::copy_file(FENCELOOM_DEPLOY_DIR "/fenceloom.8", scratch.file("man/man8/fenceloom.8"));

    for (const char* unit : {"fenceloom.service", "fenceloom-live.path", "fenceloom-live.service",
                             "fenceloom-kernel.path", "fenceloom-kernel.service"}) {
        SCOPED_TRACE(unit);
        const CommandResult verified =
            run_command("cd " + scratch.path + " && MANPATH=" + scratch.file("man") +
                        " systemd-analyze verify " + scratch.file(unit));
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_EQ(verified.output, "");
    }
}

}  // namespace

}  // namespace fenceloom
