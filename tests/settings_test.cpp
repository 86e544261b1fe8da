// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

// Found by argument lookup, so it has to sit beside Settings; without it a
// mismatch prints as raw bytes.
static void PrintTo(const Settings& s, std::ostream* out)
{
    *out << "{port " << s.connection.port << ", savepath \"" << s.paths.savepath << "\", htmlpath \""
         << s.paths.htmlpath << "\", nft \"" << s.files.nft << "\", test \"" << s.files.test << "\", conf \""
         << s.files.conf << "\", webserver \"" << s.files.webserver << "\", tlskey \"" << s.files.tlskey
         << "\", tlscert \"" << s.files.tlscert << "\", reload \"" << s.commands.reload << "\"}";
}

namespace {

// The tables of the full file, kept apart so that a case can drop one and
// write it in another form instead. A bare key after a table header belongs
// to that table, so such replacements go in front of the whole text.
const std::string connection_table = "[connection]\nport = 8443\n";
// The keys stand in the order in which the array form of a table is read: the first element is
// savepath, the second htmlpath.
const std::string paths_table = "[paths]\n"
                                "savepath = \"/srv/fw/save\"\n"
                                "htmlpath = \"/srv/fw/html\"\n";
const std::string files_table = "[files]\n"
                                "nft = \"/usr/local/sbin/nft\"\n"
                                "test = \"/run/fw/candidate.conf\"\n"
                                "conf = \"/etc/fw/live.conf\"\n"
                                "webserver = \"/usr/local/libexec/fw-web\"\n"
                                "tlskey = \"/etc/fw/tls/server.key\"\n"
                                "tlscert = \"/etc/fw/tls/server.crt\"\n";
const std::string commands_table = "[commands]\n"
                                   "reload = \"/usr/local/bin/fw-reload --now\"\n";

// Every value differs from its default, so a default that leaks into a
// record taken from the file shows up as a mismatch.
const std::string full_file = "# fenceloom settings\n" + connection_table + "\n" + paths_table + "\n" +
                              files_table + "\n" + commands_table;

// The record that full_file must produce, written out by hand and not parsed, so that the parser
// is not compared with itself. A value changed in one of the tables above has to be changed here
// too.
Settings full_settings()
{
    Settings s;
    s.connection.port = 8443;
    s.paths.savepath = "/srv/fw/save";
    s.paths.htmlpath = "/srv/fw/html";
    s.files.nft = "/usr/local/sbin/nft";
    s.files.test = "/run/fw/candidate.conf";
    s.files.conf = "/etc/fw/live.conf";
    s.files.webserver = "/usr/local/libexec/fw-web";
    s.files.tlskey = "/etc/fw/tls/server.key";
    s.files.tlscert = "/etc/fw/tls/server.crt";
    s.commands.reload = "/usr/local/bin/fw-reload --now";
    return s;
}

// Builds the expected record of a case that changes one part of the file: the edit works on a
// fresh copy, and the fields it does not touch keep the values of the full file.
Settings full_settings_with(const std::function<void(Settings&)>& edit)
{
    Settings s = full_settings();
    edit(s);
    return s;
}

// `text` with one piece of it rewritten; a piece that is not there
// would silently test the unchanged file, so that fails the test.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    // Finds the first occurrence only, so a piece that appears more than once must be given with
    // enough of its surroundings to hit the right one.
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        // ADD_FAILURE marks the test as failed but does not leave the function, so the text is
        // still returned and the other cases still run.
        ADD_FAILURE() << "fixture has no \"" << from << "\"";
        return text;
    }
    text.replace(at, from.size(), to);
    return text;
}

std::string full_file_with(std::string_view from, std::string_view to)
{
    // The full file is passed by value, so the shared constant stays as it is. A case that needs
    // two edits wraps this result in replaced().
    return replaced(full_file, from, to);
}

// Guards the rule that the other tests rest on: if a field of the fixture equalled its default, a
// record taken only in part could look right. A field added to Settings needs a line here as well.
TEST(Settings, FullFileFixtureDiffersFromEveryDefault)
{
    const Settings file = full_settings();
    const Settings defaults;
    EXPECT_NE(file.connection.port, defaults.connection.port);
    EXPECT_NE(file.paths.savepath, defaults.paths.savepath);
    EXPECT_NE(file.paths.htmlpath, defaults.paths.htmlpath);
    EXPECT_NE(file.files.nft, defaults.files.nft);
    EXPECT_NE(file.files.test, defaults.files.test);
    EXPECT_NE(file.files.conf, defaults.files.conf);
    EXPECT_NE(file.files.webserver, defaults.files.webserver);
    EXPECT_NE(file.files.tlskey, defaults.files.tlskey);
    EXPECT_NE(file.files.tlscert, defaults.files.tlscert);
    EXPECT_NE(file.commands.reload, defaults.commands.reload);
}

// One text that must be taken whole, with the complete record it must give.
struct AcceptedCase {
    const char* what;
    std::string text;
    Settings expected;
};

// Goes through the spellings TOML allows for the same values. Keys that the record does not know
// are ignored wherever they stand, and since names are compared with their case, "Nft" is one of
// them and does not disturb "nft".
TEST(Settings, CompleteFileIsTakenWithExactlyItsValues)
{
    // The ports in other bases are one number: 0x7B1 is 7*256 + 11*16 + 1 = 1969, 0o3661 is 3*512
    // + 6*64 + 6*8 + 1, and the binary form is 1024 + 512 + 256 + 128 + 32 + 16 + 1. In multi-line
    // strings the line feed right after the opening quotes is dropped, and a backslash at a line's
    // end also swallows the indentation that follows, so the reload command comes out as one line.
    const std::vector<AcceptedCase> cases = {
        {"full file", full_file, full_settings()},
        {"byte-order mark before the full file", "\xEF\xBB\xBF" + full_file, full_settings()},
        {"extras at the root, in an extra table and inside files",
         "owner = \"ops\"\nratio = 0.5\n" + full_file_with("[files]\n", "[files]\nmode = 0o644\nNft = 7\n") +
             "[extra]\nflag = true\nwhen = 2024-01-01T00:00:00Z\n"
             "list = [1, \"a\", [2.5]]\nnested = { deep = { x = 1 } }\n",
         full_settings()},
        {"port 0", full_file_with("port = 8443", "port = 0"),
         full_settings_with([](Settings& s) { s.connection.port = 0; })},
        {"port 65535", full_file_with("port = 8443", "port = 65535"),
         full_settings_with([](Settings& s) { s.connection.port = 65535; })},
        {"port in hexadecimal", full_file_with("port = 8443", "port = 0x7B1"),
         full_settings_with([](Settings& s) { s.connection.port = 1969; })},
        {"port in octal", full_file_with("port = 8443", "port = 0o3661"),
         full_settings_with([](Settings& s) { s.connection.port = 1969; })},
        {"port in binary", full_file_with("port = 8443", "port = 0b11110110001"),
         full_settings_with([](Settings& s) { s.connection.port = 1969; })},
        {"port with digit separators", full_file_with("port = 8443", "port = 8_080"),
         full_settings_with([](Settings& s) { s.connection.port = 8080; })},
        {"empty webserver", full_file_with("webserver = \"/usr/local/libexec/fw-web\"", "webserver = \"\""),
         full_settings_with([](Settings& s) { s.files.webserver = ""; })},
        {"literal string keeps its backslashes",
         full_file_with("nft = \"/usr/local/sbin/nft\"", "nft = 'C:\\bin\\nft'"),
         full_settings_with([](Settings& s) { s.files.nft = "C:\\bin\\nft"; })},
        {"multi-line basic string with escapes",
         full_file_with("reload = \"/usr/local/bin/fw-reload --now\"",
                        "reload = \"\"\"\nfw-reload\\t--caf\\u00e9 \\\n    --now\"\"\""),
         full_settings_with([](Settings& s) { s.commands.reload = "fw-reload\t--caf\xC3\xA9 --now"; })},
        {"multi-line literal string",
         full_file_with("tlskey = \"/etc/fw/tls/server.key\"", "tlskey = '''\n/etc/fw/tls/a\\b\n'''"),
         full_settings_with([](Settings& s) { s.files.tlskey = "/etc/fw/tls/a\\b\n"; })},
        {"paths as an array of three; the third, not even text, is ignored",
         "paths = [\"/p/one\", \"/p/two\", 3]\n" + full_file_with(paths_table, ""),
         full_settings_with([](Settings& s) {
             // Array elements are matched by position. The table itself is removed from the text,
             // because defining paths twice would be a TOML error.
             s.paths.savepath = "/p/one";
             s.paths.htmlpath = "/p/two";
         })},
        {"connection as an array of one integer",
         "connection = [ 8080 ]\n" + full_file_with(connection_table, ""),
         full_settings_with([](Settings& s) { s.connection.port = 8080; })},
        {"files as an array in field order",
         "files = [\"f1\", \"f2\", \"f3\", \"f4\", \"f5\", \"f6\"]\n" + full_file_with(files_table, ""),
         full_settings_with([](Settings& s) { s.files = {"f1", "f2", "f3", "f4", "f5", "f6"}; })},
        {"dotted keys and inline tables",
         "connection.port = 8443\n"
         "paths = { savepath = \"/srv/fw/save\", htmlpath = \"/srv/fw/html\" }\n"
         "files.nft = \"/usr/local/sbin/nft\"\n"
         "files.test = \"/run/fw/candidate.conf\"\n"
         "files.conf = \"/etc/fw/live.conf\"\n"
         "files.webserver = \"/usr/local/libexec/fw-web\"\n"
         "files.tlskey = \"/etc/fw/tls/server.key\"\n"
         "files.tlscert = \"/etc/fw/tls/server.crt\"\n"
         "commands = { reload = \"/usr/local/bin/fw-reload --now\" }\n",
         full_settings()},
    };
    for (const AcceptedCase& c : cases) {
        // Adds the case's name to the messages of failures in this round, which would otherwise
        // all point at the same line.
        SCOPED_TRACE(c.what);
        // Compares whole records, so a case also fails when a field it did not mean to touch has
        // changed.
        EXPECT_EQ(settings_from_text(c.text), c.expected);
    }
}

// Needs no expected record, since each of these texts must give the defaults.
struct RejectedCase {
    const char* what;
    std::string text;
};

// A file is taken whole or not at all: one absent key, wrong type or port out of range discards
// the values that were fine as well. Otherwise the supervisor could run with a mixture of
// configured and default paths.
TEST(Settings, FileThatDoesNotMapCompletelyYieldsOnlyDefaults)
{
    // Types are not converted: 1969.0, "1969" and true are all refused as a port, and 65536 is the
    // first number above the range. An array that is too short lacks a field, just as a table
    // without the key does. A syntax error counts even in a table that would otherwise be ignored.
    const std::vector<RejectedCase> cases = {
        {"empty file", ""},
        {"comments only", "# nothing\n   # at all\n"},
        {"tlscert missing", full_file_with("tlscert = \"/etc/fw/tls/server.crt\"\n", "")},
        {"commands table missing", full_file_with(commands_table, "")},
        {"port above range", full_file_with("port = 8443", "port = 70000")},
        {"port just above range", full_file_with("port = 8443", "port = 65536")},
        {"port negative", full_file_with("port = 8443", "port = -1")},
        {"port as whole-numbered float", full_file_with("port = 8443", "port = 1969.0")},
        {"port as text of digits", full_file_with("port = 8443", "port = \"1969\"")},
        {"port as boolean", full_file_with("port = 8443", "port = true")},
        {"port spelled with a capital", full_file_with("port = 8443", "Port = 8443")},
        {"nft as integer", full_file_with("nft = \"/usr/local/sbin/nft\"", "nft = 42")},
        {"reload as array of words", full_file_with("reload = \"/usr/local/bin/fw-reload --now\"",
                                                    "reload = [\"fw-reload\", \"--now\"]")},
        {"key defined twice",
         full_file_with("conf = \"/etc/fw/live.conf\"\n",
                        "conf = \"/etc/fw/live.conf\"\nconf = \"/etc/fw/other.conf\"\n")},
        {"paths as an array of one", "paths = [\"/p/one\"]\n" + full_file_with(paths_table, "")},
        {"paths array with a non-text element in a used position",
         "paths = [\"/p/one\", 2]\n" + full_file_with(paths_table, "")},
        {"connection as a date", "connection = 1979-05-27\n" + full_file_with(connection_table, "")},
        {"connection as text", "connection = \"8443\"\n" + full_file_with(connection_table, "")},
        {"syntax error in an extra table", full_file + "[extra]\nbroken = \n"},
        {"invalid UTF-8 inside a string", full_file_with("/etc/fw/live.conf", "/etc/fw/\xC0\xAF.conf")},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // No field of the full file equals its default, so a single value kept from the refused
        // text makes this comparison fail.
        EXPECT_EQ(settings_from_text(c.text), Settings{});
    }
}

// The reasons are compared as a list, so their order is part of what is expected.
struct ReasonsCase {
    const char* what;
    std::string text;
    std::vector<std::string> reasons;
};

// What an administrator reads from the checker: one reason per refused
// field, each naming the field, and for a TOML error where it is.
TEST(SettingsCheck, ListsEveryReasonAFileIsRefused)
{
    // Reasons come in field order: connection, paths, files, commands. A connection that is no
    // table gives two of them, one for its type and one for the port that therefore cannot be
    // found. An array of one path fills savepath, so htmlpath alone is reported. A TOML error
    // stands by itself, because there are no fields to look at when parsing has failed; in "broken
    // = " the line feed found in place of a value is column 10.
    const std::vector<ReasonsCase> cases = {
        {"full file", full_file, {}},
        {"tlscert missing",
         full_file_with("tlscert = \"/etc/fw/tls/server.crt\"\n", ""),
         {"files.tlscert: missing"}},
        {"empty file",
         "",
         {"connection.port: missing", "paths.savepath: missing", "paths.htmlpath: missing",
          "files.nft: missing", "files.test: missing", "files.conf: missing", "files.webserver: missing",
          "files.tlskey: missing", "files.tlscert: missing", "commands.reload: missing"}},
        {"port above range",
         full_file_with("port = 8443", "port = 70000"),
         {"connection.port: is 70000, outside 0 to 65535"}},
        {"port negative",
         full_file_with("port = 8443", "port = -1"),
         {"connection.port: is -1, outside 0 to 65535"}},
        {"port as float",
         full_file_with("port = 8443", "port = 1969.0"),
         {"connection.port: must be an integer, not a float"}},
        {"two wrong types, both named",
         replaced(full_file_with("nft = \"/usr/local/sbin/nft\"", "nft = 42"),
                  "reload = \"/usr/local/bin/fw-reload --now\"", "reload = [\"fw-reload\"]"),
         {"files.nft: must be a string, not an integer", "commands.reload: must be a string, not an array"}},
        {"a table that is a date",
         "connection = 1979-05-27\n" + full_file_with(connection_table, ""),
         {"connection: must be a table, not a date", "connection.port: missing"}},
        {"paths as an array of one",
         "paths = [\"/p/one\"]\n" + full_file_with(paths_table, ""),
         {"paths.htmlpath: missing"}},
        {"key defined twice",
         full_file_with("conf = \"/etc/fw/live.conf\"\n", "conf = \"/etc/fw/live.conf\"\nconf = \"x\"\n"),
         {"TOML error at line 13, column 8: Error while parsing key-value pair: cannot redefine existing "
          "string "
          "'conf'"}},
        {"syntax error",
         full_file + "[extra]\nbroken = \n",
         {"TOML error at line 20, column 10: Error while parsing key-value pair: expected value, saw '\\n'"}},
    };
    for (const ReasonsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SettingsCheck check = check_settings_text(c.text);
        EXPECT_EQ(check.reasons, c.reasons);
        // A text with no reasons must give the full record, any other the defaults. An accepted
        // text with different values would need an expected record of its own in ReasonsCase.
        EXPECT_EQ(check.settings, c.reasons.empty() ? full_settings() : Settings{});
    }
}

TEST(SettingsCheck, NamesWhatTheSupervisorDoesNotReadWithoutRefusingIt)
{
    // The owner line goes in front, where it belongs to the root, and the web table goes behind
    // the last table. The two extra keys are placed directly under the files header.
    const std::string text = "owner = \"ops\"\n" +
                             full_file_with("[files]\n", "[files]\nmode = 0o644\nNft = 7\n") +
                             "[web]\nlisten = \"127.0.0.1\"\n";
    const SettingsCheck check = check_settings_text(text);
    // Unknown names are reported apart from the reasons and must not cause a refusal.
    EXPECT_EQ(check.reasons, std::vector<std::string>{});
    EXPECT_EQ(check.settings, full_settings());
    // The names are expected in byte order, where the capital N sorts before the small m. An
    // unknown table is named once as a whole, so web appears without its key listen.
    EXPECT_EQ(check.ignored, (std::vector<std::string>{"files.Nft", "files.mode", "owner", "web"}));
    EXPECT_EQ(check_settings_text(full_file).ignored, std::vector<std::string>{});
}

// What the checker prints of a taken file, and what the tests write as a
// settings file: it must read back as the record printed, text that needs
// escaping included. The defaults must read back without a reason, not
// merely because a refused file yields them too.
TEST(SettingsCheck, PrintedSettingsReadBackAsTheSameRecord)
{
    // Contains what a basic TOML string cannot hold as it is: a quote, a backslash and a control
    // character, with a tab besides. The empty conf checks that an empty value is written out and
    // not left away, which would read back as a field that is not there.
    const Settings escaped = full_settings_with([](Settings& s) {
        s.commands.reload = "a\"b\\c\td\x01";
        s.files.conf = "";
    });
    // The full record, the defaults and the escaped record each go through the writer and then the
    // checker.
    for (const Settings& s : {full_settings(), Settings{}, escaped}) {
        // Shows the generated TOML when a comparison fails, since the cases have no names.
        SCOPED_TRACE(settings_toml(s));
        const SettingsCheck check = check_settings_text(settings_toml(s));
        EXPECT_EQ(check.reasons, std::vector<std::string>{});
        EXPECT_EQ(check.settings, s);
    }
}

// Gives each test a new directory of its own for files that are loaded by path. GoogleTest builds
// a fresh object per test and calls SetUp before and TearDown after the body, so no file is
// carried over from one test to the next.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/fenceloom-settings-XXXXXX";
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which would
        // otherwise work without its directory.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code does not throw, so trouble while removing files cannot
        // turn into a test failure.
        std::filesystem::remove_all(dir, ignored);
    }
    // Writes the bytes unchanged, byte-order marks and invalid UTF-8 included, and returns the
    // full path for the loader.
    std::string write(const char* name, std::string_view bytes)
    {
        const std::string path = dir + "/" + name;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Set by SetUp and without a slash at its end; callers add one before the name.
    std::string dir;
};

TEST_F(SettingsFile, ValidFileIsTaken)
{
    // The temporary path lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the call.
    EXPECT_EQ(load_settings_file(write("fenceloom", full_file).c_str()), full_settings());
}

TEST_F(SettingsFile, ByteOrderMarkOnDiskIsSkipped)
{
    // The mark EF BB BF is also tried with settings_from_text above; here it has to survive the
    // way through the file.
    const std::string path = write("fenceloom", "\xEF\xBB\xBF" + full_file);
    EXPECT_EQ(load_settings_file(path.c_str()), full_settings());
}

TEST_F(SettingsFile, UnusableFileYieldsOnlyDefaults)
{
    // This name is never created, so opening it has to fail.
    const std::string missing = dir + "/absent";
    const std::string directory = dir + "/adir";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // The FF byte sits in a comment and touches no value. It still spoils the file, because the
    // text as a whole must be valid UTF-8.
    const std::string bad_byte =
        write("badbyte", full_file_with("# fenceloom settings", "# fenceloom \xFF settings"));

    // All three give the same defaults to the loader. What tells them apart is the reasons checked
    // below.
    for (const std::string& path : {missing, directory, bad_byte}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(load_settings_file(path.c_str()), Settings{});
    }
    // A file that cannot be read is reported with its path, the number and name of the error and
    // the system's text for it.
    EXPECT_EQ(
        check_settings_file(missing.c_str()).reasons,
        std::vector<std::string>{"cannot read " + missing + ": errno 2 (ENOENT): No such file or directory"});
    EXPECT_EQ(check_settings_file(directory.c_str()).reasons,
              std::vector<std::string>{"cannot read " + directory + ": errno 21 (EISDIR): Is a directory"});
    // This file could be read, so the reason is about its content and names neither a path nor an
    // errno.
    EXPECT_EQ(check_settings_file(bad_byte.c_str()).reasons,
              std::vector<std::string>{"the file is not valid UTF-8"});
}

}  // namespace

}  // namespace fenceloom
