// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-check-settings as an administrator runs it: the verdict, every
// value on standard output or every reason on standard error, and the exit
// status, for files that are right and files that are wrong in each way,
// [web] included; and the command line's conventions.

#include "harness.h"
#include "web_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fenceloom {

namespace {

// Every test pastes this path unquoted into a shell command line, so a path with a space in it
// would split into two arguments.
const std::string checker = FENCELOOM_CHECK_SETTINGS;

// The base that the failing files are made from, by swapping exact substrings through changed(),
// so the spelling and spacing here matter. It has no [web] table and ends in a newline, which lets
// a test append "[web]\n" and a table body straight after it.
const std::string good_file = "[connection]\nport = 8443\n"
                              "[paths]\nsavepath = \"/srv/fw/save\"\nhtmlpath = \"/srv/fw/html\"\n"
                              "[files]\nnft = \"/usr/sbin/nft\"\ntest = \"/run/fw/candidate.conf\"\n"
                              "conf = \"/etc/nftables.conf\"\nwebserver = \"/usr/sbin/fenceloom-web\"\n"
                              "tlskey = \"/etc/fw/tls/server.key\"\ntlscert = \"\"\n"
                              "[commands]\nreload = \"systemctl reload nftables\"\n";

// The same settings in the form the checker prints them: one dotted key per line, in its own
// order. Output is compared whole, so a key added to the supervisor's tables needs a line here as
// well as in good_file.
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

// Every [web] key at its default, as a good file without [web] prints them.
std::string web_values(const WebSettings& web = {})
{
    // Uses the key list and the formatter the checker itself prints with, so a new [web] key needs
    // no change here. The comparisons therefore pin which values are printed, not how keys_toml()
    // spells them.
    return keys_toml(web_settings_keys(), web);
}

// A run with standard output and standard error apart.
struct Streams {
    int status = -1;
    std::string out;
    std::string err;
};

// Sends standard error to a file in a directory of its own and leaves run_command() to collect the
// rest. Tests that call run_command() directly find the checker's error messages in its output,
// which is why the two streams have to be parted here. The redirection binds to the last command
// in the string, so pass a single command.
Streams run_apart(const std::string& command)
{
    TempDir dir;
    // The space before "2>" is needed: without it a command ending in "fenceloom" would read as
    // the argument "fenceloom2" and a redirection of standard output. The group's exit status is
    // that of the command inside it.
    const CommandResult result = run_command("{ " + command + " 2>" + dir.file("err") + "; }");
    return {result.status, result.output, read_file(dir.file("err"))};
}

// Replaces the first occurrence only, in a copy, so the shared fixtures stay as they are. Text
// that is not found fails the test, since otherwise an unchanged good file would pass for the bad
// one a case describes.
std::string changed(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture has no " << from;
    // EXPECT_NE records the failure and carries on, and replace() at npos would throw.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Both streams are given in full, so a case that expects a verdict on one also demands that the
// other be empty.
struct Case {
    const char* name;
    std::string content;
    int status;
    std::string out;
    std::string err;
};

TEST(CheckSettings, PrintsEveryValueOrEveryReasonWithTheExitStatus)
{
    // Mirrors the [web] table written out in the second case below; the two have to be changed
    // together. Keys that table leaves out keep their defaults.
    WebSettings web;
    web.confirm_seconds = 120;
    web.include_dirs = {"/etc/nftables.d", "/srv/rules"};
    const Case cases[] = {
        {"good", good_file, 0, "settings taken\n" + good_values + web_values(), ""},
        {"good, with [web] and keys neither program reads",
         changed(good_file, "[files]\n", "[files]\nmode = 0o644\n") +
             "[web]\nconfirm_seconds = 120\ninclude_dirs = [\"/etc/nftables.d\", \"/srv/rules\"]\n[extra]\n",
         0, "settings taken\n" + good_values + web_values(web) + "ignored: extra\nignored: files.mode\n", ""},
        {"value with a quote, a backslash and a tab",
         changed(good_file, "reload = \"systemctl reload nftables\"", "reload = 'a\"b\\c\td'"), 0,
         "settings taken\n" +
             changed(good_values, "\"systemctl reload nftables\"", "\"a\\\"b\\\\c\\u0009d\"") + web_values(),
         ""},
        {"missing key", changed(good_file, "tlscert = \"\"\n", ""), 1, "", "files.tlscert: missing\n"},
        {"wrong types",
         changed(changed(good_file, "port = 8443", "port = \"8443\""), "nft = \"/usr/sbin/nft\"",
                 "nft = true"),
         1, "",
         "connection.port: must be an integer, not a string\nfiles.nft: must be a string, not a boolean\n"},
        {"port out of range", changed(good_file, "port = 8443", "port = 65536"), 1, "",
         "connection.port: is 65536, outside 0 to 65535\n"},
        {"TOML syntax error", changed(good_file, "htmlpath = \"/srv/fw/html\"", "htmlpath = /srv/fw/html"), 1,
         "", "TOML error at line 5, column 12: Error while parsing value: could not determine value type\n"},
        {"not UTF-8", changed(good_file, "/srv/fw/save", "/srv/\xFF"), 1, "",
         "the file is not valid UTF-8\n"},
        {"a bad [web] beside a bad supervisor table: both named",
         changed(good_file, "port = 8443", "port = -1") + "[web]\nconfirm_seconds = 2\nfrobnicate = 1\n", 1,
         "",
         "connection.port: is -1, outside 0 to 65535\nweb.confirm_seconds is 2, outside 5 to 3600\n"
         "web.frobnicate is not a key of [web]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("fenceloom"), c.content);
        const Streams result = run_apart(checker + " " + dir.file("fenceloom"));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Each table fenceloom-web would refuse to start with is refused here, with
// every reason at once, and with exactly the reasons the web server's own
// reader gives: the checker must never pass a file that stops the web
// server.
TEST(CheckSettings, RefusesEveryWebTableTheWebServerRefuses)
{
    // Each table is the body of a [web] section. Numbers sit just past a limit where they can:
    // 3601 against 3600, 1023 against 1024, 7 against 8. Reasons are listed in the order they are
    // printed, which need not be the file's: history_keep comes before user although the table
    // sets user first.
    const struct {
        const char* table;
        std::vector<std::string> reasons;
    } cases[] = {
        {"confirm_seconds = 2\nfrobnicate = 1\n",
         {"web.confirm_seconds is 2, outside 5 to 3600", "web.frobnicate is not a key of [web]"}},
        {"confirm_seconds = 3601\n", {"web.confirm_seconds is 3601, outside 5 to 3600"}},
        {"confirm_seconds = 60.0\n", {"web.confirm_seconds must be an integer, not a float"}},
        {"listen = \"localhost\"\n",
         {"web.listen must be an IP address in quotes, such as \"127.0.0.1\", \"0.0.0.0\" or \"::\""}},
        {"user = \"\"\nhistory_keep = 0\n",
         {"web.history_keep is 0, outside 1 to 10000", "web.user must be a user name in quotes"}},
        {"max_body_bytes = 1023\nmax_connections = 7\nsession_idle_seconds = \"900\"\n",
         {"web.max_body_bytes is 1023, outside 1024 to 67108864",
          "web.max_connections is 7, outside 8 to 65536",
          "web.session_idle_seconds must be an integer, not a string"}},
        {"include_dirs = [\"/etc/nftables.d/../..\"]\n",
         {"web.include_dirs must be a list of absolute directory paths in quotes"}},
        {"include_dirs = \"/etc/nftables.d\"\n",
         {"web.include_dirs must be a list of absolute directory paths in quotes"}},
        {"[web.deeper]\nx = 1\n", {"web.deeper is not a key of [web]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        TempDir dir;
        // Works only while good_file has no [web] of its own, since TOML forbids defining a table
        // twice.
        const std::string text = good_file + "[web]\n" + c.table;
        write_file(dir.file("fenceloom"), text);
        std::string expected;
        for (const std::string& reason : c.reasons)
            expected += reason + "\n";
        const Streams result = run_apart(checker + " " + dir.file("fenceloom"));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, expected);
        // The web server's reader reports only the first reason, behind "settings: ", so it is
        // held against the front of the list. Every case must therefore list at least one reason.
        WebSettings web;
        EXPECT_EQ(web_settings_from_text(text, web), "settings: " + c.reasons.front())
            << "the web server reads this table otherwise";
    }
    TempDir dir;
    // The line has to come before good_file: after it, "web = 5" would belong to the last open
    // table and be read as commands.web.
    write_file(dir.file("fenceloom"), "web = 5\n" + good_file);
    const Streams not_table = run_apart(checker + " " + dir.file("fenceloom"));
    EXPECT_EQ(not_table.status, 1);
    EXPECT_EQ(not_table.err, "[web] must be a table\n");
}

TEST(CheckSettings, FileThatCannotBeReadIsNamedWithTheSystemsReason)
{
    TempDir dir;
    // The content is good, so only the missing permission can cause the refusal.
    write_file(dir.file("root-only"), good_file, 0600);
    // Root reads any file; without the capabilities that override file
    // permissions it is held to the mode like anyone else.
    const std::string unprivileged =
        geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";
    ASSERT_EQ(chmod(dir.file("root-only").c_str(), 0), 0);
    // Only the last command carries the setpriv prefix; the other two fail for root as well. The
    // errno numbers are Linux's.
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
    // The single quote opened here is closed by each command that uses the string, so nothing put
    // between may contain one. The "&&" keeps the checker from running against the host's /etc if
    // the mount fails.
    const std::string in_private_etc = "unshare --mount sh -c 'mount -t tmpfs tmpfs /etc && ";
    const CommandResult absent = run_command(in_private_etc + checker + "'");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.output, "cannot read /etc/fenceloom: errno 2 (ENOENT): No such file or directory\n");
    // Only /etc is covered by the new mount, so the file in the temporary directory can still be
    // copied from inside the namespace.
    const CommandResult present =
        run_command(in_private_etc + "cp " + dir.file("fenceloom") + " /etc/fenceloom && " + checker + "'");
    EXPECT_EQ(present.status, 0);
    EXPECT_EQ(present.output, "settings taken\n" + good_values + web_values());
}

// The conventions of a command-line tool: help and version on standard
// output with status 0, a wrong command line named on standard error with
// the usage and status 2, options ended by "--".
TEST(CheckSettings, CommandLineFollowsTheConventions)
{
    TempDir dir;
    write_file(dir.file("fenceloom"), good_file);
    write_file(dir.file("--help"), good_file);
    const std::string usage = "usage: fenceloom-check-settings [FILE]\n"
                              "       fenceloom-check-settings --help | --version\n";
    // The streams are matched by their beginnings, because the help text goes on after the usage.
    // An empty beginning matches anything; the checks on the status further down close that gap.
    // "-- --help" is looked up in the working directory, and its message shows that the word was
    // taken as a file name. The version is written out, so it has to be raised along with
    // FENCELOOM_VERSION.
    const struct {
        std::string arguments;
        int status;
        std::string out_starts;
        std::string err_starts;
    } cases[] = {
        {"--help", 0, usage, ""},
        {"-h", 0, usage, ""},
        {"--version", 0, "fenceloom-check-settings 0.1.0\n", ""},
        {"-V", 0, "fenceloom-check-settings 0.1.0\n", ""},
        {"--frobnicate", 2, "", "fenceloom-check-settings: unknown option --frobnicate\n" + usage},
        {"-x", 2, "", "fenceloom-check-settings: unknown option -x\n" + usage},
        {"a b", 2, "", "fenceloom-check-settings: one settings file at most\n" + usage},
        {"-- " + dir.file("--help"), 0, "settings taken\n", ""},
        {"-- " + dir.file("fenceloom"), 0, "settings taken\n", ""},
        {"-- --help", 1, "", "cannot read --help: errno 2 (ENOENT): No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Streams result = run_apart(checker + " " + c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.out.starts_with(c.out_starts)) << result.out;
        EXPECT_TRUE(result.err.starts_with(c.err_starts)) << result.err;
        if (c.status == 2) {
            EXPECT_EQ(result.err, c.err_starts) << "a usage error says only what was wrong and the usage";
        }
        if (c.status != 0) {
            EXPECT_EQ(result.out, "") << "nothing but the verdict of a good file goes to standard output";
        }
    }
}

// The page's example of a taken file must be what the checker prints for a
// file of the defaults, every key in the checker's order.
TEST(CheckSettings, ManualPageShowsWhatTheCheckerPrints)
{
    TempDir dir;
    // Printed settings are themselves valid TOML, since "connection.port = 8443" is a dotted key,
    // so they can serve as the input file.
    write_file(dir.file("fenceloom"), settings_toml(Settings{}));
    const CommandResult result = run_command(checker + " " + dir.file("fenceloom"));
    ASSERT_EQ(result.status, 0);
    // The search is in the page's source, not its rendered text, and the whole block must match in
    // one piece. A changed default or a new key, in [web] too, means editing the page.
    const std::string example = ".EX\n# fenceloom-check-settings\n" + result.output + "# echo $?\n0\n.EE\n";
    EXPECT_NE(read_file(FENCELOOM_CHECK_SETTINGS_PAGE).find(example), std::string::npos)
        << "the page has no example\n"
        << example;
}

TEST(CheckSettings, ManualPageRendersWithoutWarnings)
{
    // The fixed width keeps the layout independent of the terminal. The macro is joined to the
    // command as a string literal.
    const CommandResult rendered =
        run_command("MANWIDTH=80 man --warnings -l " FENCELOOM_CHECK_SETTINGS_PAGE);
    ASSERT_EQ(rendered.status, 0) << rendered.output;
    // The newline on either side means a heading counts only when it stands alone at the left
    // margin, not when its words occur in the text.
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"})
        EXPECT_NE(rendered.output.find(std::string("\n").append(section).append("\n")), std::string::npos)
            << "no section " << section;
    // This searches the rendered page together with man's own messages, so the page's text cannot
    // use the word "warning" either.
    EXPECT_EQ(rendered.output.find("warning"), std::string::npos) << rendered.output;
}

}  // namespace

}  // namespace fenceloom
