// The files an administrator installs: the example settings file, the
// manual page and the systemd unit.

#include "harness.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

    // The installed unit names the installed binary; verify checks that
    // ExecStart exists, so this copy names the one just built. The manual
    // page is looked up too, through MANPATH.
    std::string unit = read_installed_file(FENCELOOM_UNIT);
    const std::string exec_start = "\nExecStart=";
    const std::size_t at = unit.find(exec_start);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = unit.find('\n', at + 1);
    unit.replace(at, end - at, exec_start + FENCELOOM_BINARY);
    write_file(scratch.file("fenceloom.service"), unit);
    fs::create_directories(scratch.file("man/man8"));
    fs::copy_file(FENCELOOM_DEPLOY_DIR "/fenceloom.8", scratch.file("man/man8/fenceloom.8"));

    const CommandResult verified = run_command("MANPATH=" + scratch.file("man") + " systemd-analyze verify " +
                                               scratch.file("fenceloom.service"));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "");
}

}  // namespace
