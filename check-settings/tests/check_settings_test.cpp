// fenceloom-check-settings as an administrator runs it: the verdict, every
// value or every reason, and the exit status, for files that are right and
// files that are wrong in each way.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fenceloom {

namespace {

const std::string checker = FENCELOOM_CHECK_SETTINGS;

const std::string good_file = "[connection]\nport = 8443\n"
                              "[paths]\nsavepath = \"/srv/fw/save\"\nhtmlpath = \"/srv/fw/html\"\n"
                              "[files]\nnft = \"/usr/sbin/nft\"\ntest = \"/run/fw/candidate.conf\"\n"
                              "conf = \"/etc/nftables.conf\"\nwebserver = \"/usr/sbin/fenceloom-web\"\n"
                              "tlskey = \"/etc/fw/tls/server.key\"\ntlscert = \"\"\n"
                              "[commands]\nreload = \"systemctl reload nftables\"\n";

const std::string good_values = "connection.port = 8443\n"
                                "paths.savepath = \"/srv/fw/save\"\n"
                                "paths.htmlpath = \"/srv/fw/html\"\n"
                                "files.nft = \"/usr/sbin/nft\"\n"
                                "files.test = \"/run/fw/candidate.conf\"\n"
                                "files.conf = \"/etc/nftables.conf\"\n"
                                "files.webserver = \"/usr/sbin/fenceloom-web\"\n"
                                "files.tlskey = \"/etc/fw/tls/server.key\"\n"
                                "files.tlscert = \"\"\n"
                                "commands.reload = \"systemctl reload nftables\"\n";

std::string changed(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture has no " << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct Case {
    const char* name;
    std::string content;
    int status;
    std::string output;
};

TEST(CheckSettings, PrintsEveryValueOrEveryReasonWithTheExitStatus)
{
    const Case cases[] = {
        {"good", good_file, 0, "settings taken\n" + good_values},
        {"good, with tables and keys the supervisor does not read",
         changed(good_file, "[files]\n", "[files]\nmode = 0o644\n") + "[web]\nlisten = \"127.0.0.1:443\"\n",
         0,
         "settings taken\n" + good_values +
             "ignored by the supervisor: files.mode\nignored by the supervisor: web\n"},
        {"value with a quote, a backslash and a tab",
         changed(good_file, "reload = \"systemctl reload nftables\"", "reload = 'a\"b\\c\td'"), 0,
         "settings taken\n" +
             changed(good_values, "\"systemctl reload nftables\"", "\"a\\\"b\\\\c\\u0009d\"")},
        {"missing key", changed(good_file, "tlscert = \"\"\n", ""), 1, "files.tlscert: missing\n"},
        {"wrong types",
         changed(changed(good_file, "port = 8443", "port = \"8443\""), "nft = \"/usr/sbin/nft\"",
                 "nft = true"),
         1,
         "connection.port: must be an integer, not a string\nfiles.nft: must be a string, not a boolean\n"},
        {"port out of range", changed(good_file, "port = 8443", "port = 65536"), 1,
         "connection.port: is 65536, outside 0 to 65535\n"},
        {"TOML syntax error", changed(good_file, "htmlpath = \"/srv/fw/html\"", "htmlpath = /srv/fw/html"), 1,
         "TOML error at line 5, column 12: Error while parsing value: could not determine value type\n"},
        {"not UTF-8", changed(good_file, "/srv/fw/save", "/srv/\xFF"), 1, "the file is not valid UTF-8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("fenceloom"), c.content);
        const CommandResult result = run_command(checker + " " + dir.file("fenceloom"));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST(CheckSettings, FileThatCannotBeReadIsNamedWithTheSystemsReason)
{
    TempDir dir;
    write_file(dir.file("root-only"), good_file, 0600);
    // Root reads any file; without the capabilities that override file
    // permissions it is held to the mode like anyone else.
    const std::string unprivileged =
        geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";
    ASSERT_EQ(chmod(dir.file("root-only").c_str(), 0), 0);
    const struct {
        const char* name;
        std::string command;
        std::string output;
    } cases[] = {
        {"no such file", checker + " " + dir.file("absent"),
         "cannot read " + dir.file("absent") + ": errno 2 (ENOENT): No such file or directory\n"},
        {"a directory", checker + " " + dir.path,
         "cannot read " + dir.path + ": errno 21 (EISDIR): Is a directory\n"},
        {"no permission", unprivileged + checker + " " + dir.file("root-only"),
         "cannot read " + dir.file("root-only") + ": errno 13 (EACCES): Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult result = run_command(c.command);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, c.output);
    }
}

// Without an argument the checker reads the supervisor's own path. A private
// mount namespace with an empty /etc of its own stands in for the host's.
TEST(CheckSettings, WithoutAnArgumentChecksEtcFenceloom)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir dir;
    write_file(dir.file("fenceloom"), good_file);
    const std::string in_private_etc = "unshare --mount sh -c 'mount -t tmpfs tmpfs /etc && ";
    const CommandResult absent = run_command(in_private_etc + checker + "'");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.output, "cannot read /etc/fenceloom: errno 2 (ENOENT): No such file or directory\n");
    const CommandResult present =
        run_command(in_private_etc + "cp " + dir.file("fenceloom") + " /etc/fenceloom && " + checker + "'");
    EXPECT_EQ(present.status, 0);
    EXPECT_EQ(present.output, "settings taken\n" + good_values);
}

TEST(CheckSettings, MoreThanOneArgumentIsAUsageError)
{
    const CommandResult result = run_command(checker + " a b");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "usage: fenceloom-check-settings [FILE]\n");
}

// The page's example of a taken file must be what the checker prints for a
// file of the defaults, every key in the checker's order.
TEST(CheckSettings, ManualPageShowsWhatTheCheckerPrints)
{
    TempDir dir;
    write_file(dir.file("fenceloom"), settings_toml(Settings{}));
    const CommandResult result = run_command(checker + " " + dir.file("fenceloom"));
    ASSERT_EQ(result.status, 0);
    const std::string example = ".EX\n# fenceloom-check-settings\n" + result.output + "# echo $?\n0\n.EE\n";
    EXPECT_NE(read_file(FENCELOOM_CHECK_SETTINGS_PAGE).find(example), std::string::npos)
        << "the page has no example\n"
        << example;
}

TEST(CheckSettings, ManualPageRendersWithoutWarnings)
{
    const CommandResult rendered =
        run_command("MANWIDTH=80 man --warnings -l " FENCELOOM_CHECK_SETTINGS_PAGE);
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"})
        EXPECT_NE(rendered.output.find(std::string("\n").append(section).append("\n")), std::string::npos)
            << "no section " << section;
    EXPECT_EQ(rendered.output.find("warning"), std::string::npos) << rendered.output;
}

}  // namespace

}  // namespace fenceloom
