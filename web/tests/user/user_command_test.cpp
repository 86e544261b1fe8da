// SPDX-License-Identifier: GPL-3.0-or-later
// fenceloom-user run for real, as root, in a private mount namespace whose
// /etc is an overlay: the test's settings file sits at /etc/fenceloom and a
// test user can be added to /etc/passwd there, while the host's /etc stays
// as it is. savepath is a temporary directory.
#include "accounts.h"
#include "harness.h"
#include "password.h"
#include "tokens.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace fenceloom {

namespace {

// Runs the fenceloom-user binary through a shell and checks its output, its status and the files
// it leaves. UserCommand holds the setup: each run writes the settings anew, mounts a fresh
// overlay on /etc and runs the test's commands there, while savepath lives on between the runs of
// one test, so accounts and tokens add up. The tests then read the files back with read_accounts
// and read_tokens. All of this needs root, for the mount as well as for the owners of the files.
// This group is the one expected on the accounts and tokens.
constexpr gid_t web_gid = 64998;

// A test may change web_table or web_user_exists between runs; the next run picks the change up,
// because it builds the settings and /etc from these fields again.
struct UserCommand {
    // Has to stay the first member: savepath is made from it, and members are initialised in the
    // order they are declared.
    TempDir dir;
    // Only a path; the directory does not exist until fenceloom-user makes it, which the first
    // test relies on to check its mode.
    std::string savepath = dir.file("save");
    std::string web_table = "[web]\nuser = \"flweb\"\n";
    bool web_user_exists = true;

    // Runs `commands` (a shell script; $U is fenceloom-user) in the namespace.
    CommandResult run(const std::string& commands)
    {
        // Written on each run and not once, so that a changed web_table takes effect.
        Settings settings;
        settings.paths.savepath = savepath;
        write_file(dir.file("settings.toml"), settings_toml(settings) + web_table);
        // A fresh overlay each time: what one run added to /etc is gone in the next.
        std::filesystem::remove_all(dir.file("overlay"));
        // An overlay needs an upper directory for the changes and an empty work directory, both on
        // the same file system.
        std::filesystem::create_directories(dir.file("overlay/up"));
        std::filesystem::create_directories(dir.file("overlay/work"));
        // A failing step of the setup must end the script: without the mount, the lines below
        // would write to the host's /etc.
        std::string script = "set -e\n";
        script += "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir.file("overlay/up") +
                  ",workdir=" + dir.file("overlay/work") + " /etc\n";
        // Comes after the mount, so the copy lands in the upper directory.
        script += "cp " + shell_quote(dir.file("settings.toml")) + " /etc/fenceloom\n";
        // The user's number is 64999 and its group's 64998, so a file given the user's number as
        // its group would fail the checks on st_gid.
        if (web_user_exists) {
            script += "echo 'flweb:x:64999:" + std::to_string(web_gid) +
                      "::/nonexistent:/usr/sbin/nologin' >> /etc/passwd\n";
            script += "echo 'flweb:x:" + std::to_string(web_gid) + ":' >> /etc/group\n";
        }
        // From here on a failing command no longer ends the script, so a test can print $? after
        // it. The status of the run is that of the last command.
        script += "U=" + shell_quote(FENCELOOM_USER_BINARY) + "\nset +e\n" + commands;
        // The mounts live in a namespace of their own and vanish with the shell. Standard input is
        // /dev/null, so a command that reads a password without a pipe sees the end of input at
        // once instead of waiting.
        return run_command("unshare --mount -- /bin/sh -c " + shell_quote(script) + " </dev/null");
    }

    std::vector<fenceloom::Token> tokens()
    {
        std::vector<fenceloom::Token> list;
        // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value
        // and fit only in functions that return void.
        EXPECT_EQ(fenceloom::read_tokens(savepath + "/tokens", list), std::nullopt);
        return list;
    }

    std::vector<Account> accounts()
    {
        std::vector<Account> list;
        EXPECT_EQ(read_accounts(savepath + "/accounts", list), std::nullopt);
        return list;
    }
};

TEST(UserCommand, AddPasswdRemoveAndListWorkOnTheFile)
{
    UserCommand u;
    // One password ends in a line feed and one does not; both ways of piping it must work.
    CommandResult r = u.run("printf 'first secret\\n' | $U add alice; echo \"add=$?\"\n"
                            "printf 'bob password' | $U add bob; echo \"add=$?\"\n"
                            "$U list; echo \"list=$?\"\n");
    EXPECT_EQ(r.output, "add=0\nadd=0\nalice\nbob\nlist=0\n");
    std::vector<Account> list = u.accounts();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(verify_password(list[0].hash, "first secret")) << "the line feed must not be part of it";
    EXPECT_TRUE(verify_password(list[1].hash, "bob password"));
    struct stat st = {};
    ASSERT_EQ(stat((u.savepath + "/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    // With mode 0640 and root as the owner, the group is what lets the web user read the file.
    EXPECT_EQ(st.st_gid, web_gid);
    ASSERT_EQ(stat(u.savepath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "savepath is made 0755 root when missing";

    // A new run with a new /etc, but alice and bob are still there, as savepath is kept.
    r = u.run("echo 'second secret' | $U passwd alice; echo \"passwd=$?\"\n"
              "$U remove bob; echo \"remove=$?\"\n"
              "$U list\n");
    EXPECT_EQ(r.output, "passwd=0\nremove=0\nalice\n");
    list = u.accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(verify_password(list[0].hash, "second secret"));
    // The old password must stop working, not merely gain a second one beside it.
    EXPECT_FALSE(verify_password(list[0].hash, "first secret"));
}

TEST(UserCommand, ModesAreTheSameUnderARestrictiveUmask)
{
    // The web user must still traverse savepath and read the accounts:
    // a root shell with umask 077 is common on hardened hosts.
    UserCommand u;
    CommandResult r = u.run("umask 077\nprintf 'first secret\\n' | $U add alice; echo \"add=$?\"\n"
                            "$U token add alice ci >/dev/null; echo \"token=$?\"\n");
    EXPECT_EQ(r.output, "add=0\ntoken=0\n");
    // Under umask 077 a directory created as 0755 would end up 0700 and a file created as 0640
    // would end up 0600, so these modes hold only if they are set regardless of the umask.
    const struct {
        std::string path;
        unsigned mode;
    } expected[] = {{u.savepath, 0755u}, {u.savepath + "/accounts", 0640u}, {u.savepath + "/tokens", 0640u}};
    for (const auto& e : expected) {
        struct stat st = {};
        ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
}

TEST(UserCommand, RefusalsLeaveTheFileAsItWas)
{
    UserCommand u;
    // The shell joins the words to "long enough pw", 14 characters and so above the minimum of 12.
    ASSERT_EQ(u.run("echo long enough pw | $U add alice").status, 0);
    const std::string before = read_file(u.savepath + "/accounts");
    struct Case {
        const char* command;
        const char* says;
    };
    // No pipe into a command that exits before reading: the test runs with
    // SIGPIPE ignored, so the writer would add "I/O error" to the output.
    const Case cases[] = {
        {"$U add alice </dev/null", "exists already"},
        {"$U passwd nobody1 </dev/null", "no account nobody1"},
        {"$U remove nobody1", "no account nobody1"},
        {"printf '\\n' | $U passwd alice", "empty"},
        {"printf '\\r\\n' | $U passwd alice", "empty"},
        {"printf 'eleven char\\n' | $U passwd alice", "shorter than 12 characters"},
        // Eleven characters in 22 bytes.
        {"printf '\\303\\251%.0s' 1 2 3 4 5 6 7 8 9 10 11 | $U passwd alice", "shorter than 12 characters"},
        {"printf 'twelve chars\\000x\\n' | $U passwd alice", "NUL"},
        {"$U passwd alice", "empty"},  // stdin is /dev/null
        {"head -c 512 /dev/zero | tr '\\0' x | $U passwd alice", "longer than 511"},
    };
    // The limits are tried one step outside: 11 characters where 12 are needed, and 512 bytes
    // where 511 are allowed. In the row with the octal escapes, printf repeats its format for each
    // of the eleven arguments and prints none of them, which gives eleven two-byte characters:
    // length is counted in characters, not bytes.
    for (const Case& c : cases) {
        const CommandResult r = u.run(c.command);
        EXPECT_EQ(r.status, 1) << c.command << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.command << "\n" << r.output;
        // The first line feed is also the last character, so there is exactly one line.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
        // Searching backwards from position 0 can only match at the very start.
        EXPECT_EQ(r.output.rfind("fenceloom-user: ", 0), 0u)
            << "an error line without a priority, since standard error is not the journal: " << r.output;
    }
    EXPECT_EQ(read_file(u.savepath + "/accounts"), before);
}

// Piped input from a file written with CR LF line ends: one CR before the
// line feed is not part of the password, and only one.
TEST(UserCommand, OneCarriageReturnBeforeTheLineFeedIsDropped)
{
    UserCommand u;
    // Bob's input ends in a carriage return without a line feed, and that one is dropped as well.
    // Of carol's two, one goes with the line feed and the other stays in her password.
    const CommandResult r = u.run("printf 'crlf password\\r\\n' | $U add alice; echo \"add=$?\"\n"
                                  "printf 'cr at the end\\r' | $U add bob; echo \"add=$?\"\n"
                                  "printf 'two returns!!\\r\\r\\n' | $U add carol; echo \"add=$?\"\n");
    EXPECT_EQ(r.output, "add=0\nadd=0\nadd=0\n");
    const std::vector<Account> list = u.accounts();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(verify_password(list[0].hash, "crlf password"));
    EXPECT_TRUE(verify_password(list[1].hash, "cr at the end"));
    EXPECT_TRUE(verify_password(list[2].hash, "two returns!!\r"));
}

TEST(UserCommand, LongestPasswordIsTaken)
{
    UserCommand u;
    // 511 bytes is the upper limit; the refusals above show 512 being turned away.
    const CommandResult r = u.run("head -c 511 /dev/zero | tr '\\0' x | $U add alice");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Account> list = u.accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(verify_password(list[0].hash, std::string(511, 'x')));
}

TEST(UserCommand, MissingWebUserIsExplainedButListStillWorks)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo long enough pw | $U add alice").status, 0);
    // The user is gone from the second run on; alice's account was stored while it still existed.
    u.web_user_exists = false;
    // The input is empty, so the message also shows that the web user is looked up before an empty
    // password is complained about.
    CommandResult r = u.run("$U add bob </dev/null");
    EXPECT_EQ(r.status, 1);
    // In the words fenceloom-web uses when it cannot start for the same reason.
    EXPECT_NE(r.output.find("the user flweb does not exist; create it with "
                            "'adduser --system --group --no-create-home flweb'"),
              std::string::npos)
        << r.output;
    // Listing hands no file to the web user's group, so it has to work without that user.
    r = u.run("$U list");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "alice\n");
}

TEST(UserCommand, WrongWebUserSettingIsRefused)
{
    UserCommand u;
    // A number where a name belongs, so [web] is refused as a whole.
    u.web_table = "[web]\nuser = 7\n";
    const CommandResult r = u.run("$U add alice </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("web.user must be a user name"), std::string::npos) << r.output;
    // The refusal has to come before anything is written.
    EXPECT_FALSE(std::filesystem::exists(u.savepath + "/accounts"));
}

// Compared byte for byte with what the program prints, so a change to its usage text has to be
// made here too.
const std::string usage = "usage: fenceloom-user add NAME\n"
                          "       fenceloom-user passwd NAME\n"
                          "       fenceloom-user remove NAME\n"
                          "       fenceloom-user list\n"
                          "       fenceloom-user token add NAME LABEL [--expires=DAYS] [--read-only]\n"
                          "       fenceloom-user token set NAME LABEL [--expires=DAYS] [--read-only]\n"
                          "       fenceloom-user token list [NAME]\n"
                          "       fenceloom-user token remove NAME LABEL\n"
                          "       fenceloom-user --help | --version\n";

// The conventions of a command-line tool: help and version on standard
// output with status 0; a wrong command line named, then the usage, on
// standard error with status 2; any other failure 1; options anywhere, in
// both spellings, and "--" ending them.
TEST(UserCommand, CommandLineFollowsTheConventions)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo long enough pw | $U add alice").status, 0);
    // Put in front of a command, this runs it as user and group 65534 without further groups.
    // --version must work even then, while list must refuse.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const struct {
        std::string command;
        int status;
        std::string out;  // standard output, exactly
        std::string err;  // how standard error starts
    } cases[] = {
        {"$U --help", 0, "", ""},
        {"$U -h", 0, "", ""},
        {"$U list --help", 0, "", ""},
        {"$U --version", 0, "fenceloom-user 0.1.0\n", ""},
        {"$U -V", 0, "fenceloom-user 0.1.0\n", ""},
        {"$U", 2, "", "fenceloom-user: no command given\n" + usage},
        {"$U add", 2, "", "fenceloom-user: no such command form\n" + usage},
        {"$U list extra", 2, "", "fenceloom-user: no such command form\n" + usage},
        {"$U frob alice", 2, "", "fenceloom-user: no such command form\n" + usage},
        {"$U token", 2, "", "fenceloom-user: no such command form\n" + usage},
        {"$U --frobnicate list", 2, "", "fenceloom-user: unknown option --frobnicate\n" + usage},
        {"$U token add alice ci --expires", 2, "", "fenceloom-user: --expires needs a value\n" + usage},
        {"$U add alice --read-only", 2, "",
         "fenceloom-user: --expires and --read-only go only with token add and token set\n" + usage},
        {"$U add Alice", 2, "", "fenceloom-user: an account name is 1 to 32"},
        {"$U add 'a b'", 2, "", "fenceloom-user: an account name is 1 to 32"},
        {"$U passwd ''", 2, "", "fenceloom-user: an account name is 1 to 32"},
        // "--" ends the options: what follows is an operand, here a bad name.
        {"$U add -- --help", 2, "", "fenceloom-user: an account name is 1 to 32"},
        {"$U -- list", 0, "alice\n", ""},
        {nobody + "$U list", 1, "", "fenceloom-user: must be run as root\n"},
        {nobody + "$U --version", 0, "fenceloom-user 0.1.0\n", ""},
        {"$U token list bob", 0, "", ""},
        {"$U token add alice ci --expires=7 --read-only >/dev/null && $U token list alice | cut -d' ' "
         "-f1,2,5",
         0, "alice ci read-only\n", ""},
        {"$U token add --read-only alice ci2 --expires 7 >/dev/null && $U token list alice | cut -d' ' -f2,5",
         0, "ci read-only\nci2 read-only\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Standard error goes to a file outside /etc, which is still there after the run, so that
        // r.output can be compared with standard output alone.
        const CommandResult r = u.run("{ " + c.command + " 2>" + u.dir.file("err") + "; }");
        const std::string err = read_file(u.dir.file("err"));
        EXPECT_EQ(r.status, c.status) << err;
        // "-h" is found in "--help" too. The status keeps out "add -- --help", where --help is an
        // operand and the command fails.
        if (c.command.find("-h") != std::string::npos && c.status == 0) {
            // The help goes on after the usage, so only its beginning is compared and the row's
            // `out` stays unused.
            EXPECT_TRUE(r.output.starts_with(usage)) << r.output;
            EXPECT_NE(r.output.find("--read-only"), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output, c.out);
        }
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        // An empty text or one that ends in the usage is complete and must match exactly. The
        // other rows give only the beginning of a message, so there the check is that it fills one
        // line.
        if (c.err.empty() || c.err.ends_with(usage)) {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        }
    }
    // None of the rows may have added or removed an account.
    EXPECT_EQ(u.accounts().size(), 1u);
}

TEST(TokenCommand, AddPrintsTheTokenOnceAndKeepsOnlyItsHash)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo long enough pw | $U add alice").status, 0);
    CommandResult r = u.run("$U token add alice ci");
    ASSERT_EQ(r.status, 0) << r.output;
    // The prefix "flt_" has 4 characters, then come 64 more and the line feed, 69 in all; nothing
    // else may be printed.
    ASSERT_EQ(r.output.size(), 4u + 64u + 1u) << r.output;
    const std::string token = r.output.substr(0, r.output.size() - 1);
    EXPECT_TRUE(token.starts_with("flt_")) << token;

    // Taken before the command runs, so it is a lower bound for the time from which the expiry is
    // counted.
    const long long before = std::time(nullptr);
    r = u.run("$U token add alice fleet --expires 30");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output, token + "\n");

    const std::vector<fenceloom::Token> list = u.tokens();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label, "ci");
    // What is stored must be the hash of the whole printed token, prefix included.
    EXPECT_EQ(list[0].hash, fenceloom::token_hash(token));
    EXPECT_EQ(read_file(u.savepath + "/tokens").find(token), std::string::npos)
        << "the token itself is stored";
    // 0 stands for a token that does not expire, which the list shows as "never".
    EXPECT_EQ(list[0].expires, 0);
    EXPECT_GE(list[1].expires, before + 30 * 86400);
    // 30 days are 2592000 seconds; the extra minute allows for the time the command takes.
    EXPECT_LE(list[1].expires, before + 30 * 86400 + 60);
    struct stat st = {};
    ASSERT_EQ(stat((u.savepath + "/tokens").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, web_gid);

    // There is no account bob, yet listing his tokens is no error: it prints nothing and ends with
    // 0.
    r = u.run("$U token list; echo \"list=$?\"; $U token list bob; echo \"bob=$?\"");
    EXPECT_NE(r.output.find("alice ci "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" never full\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("alice fleet "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("flt_"), std::string::npos) << "list shows no token: " << r.output;
    EXPECT_NE(r.output.find("list=0\nbob=0\n"), std::string::npos) << r.output;

    r = u.run("$U token remove alice ci; echo \"remove=$?\"; $U token list alice");
    // "remove=0" and its line feed make 9 characters; the list follows them.
    EXPECT_EQ(r.output.substr(0, 9), "remove=0\n");
    EXPECT_EQ(r.output.find("alice ci "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("alice fleet "), std::string::npos) << r.output;
}

TEST(TokenCommand, SetTakesAGivenTokenAndSaysWhetherAnythingChanged)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo long enough pw | $U add alice").status, 0);
    const std::string first(64, 'a');
    // 62 characters, within the 43 to 128 allowed, with a capital, a dash and digits to show that
    // more than lowercase letters is taken.
    const std::string second = "B-" + std::string(60, '7');
    const CommandResult r =
        u.run("echo " + first + " | $U token set alice ci; echo \"set=$?\"\n" +  //
              "echo " + first + " | $U token set alice ci; echo \"set=$?\"\n" +  //
              "echo " + second + " | $U token set alice ci --expires 2; echo \"set=$?\"\n");
    // The same token again changes nothing, and another one under the same name and label takes
    // the place of the first.
    EXPECT_EQ(r.output, "added\nset=0\nunchanged\nset=0\nreplaced\nset=0\n");
    std::vector<fenceloom::Token> list = u.tokens();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hash, fenceloom::token_hash(second));
    EXPECT_GT(list[0].expires, 0);
    EXPECT_FALSE(list[0].read_only);
    // The same token with another scope is a change.
    EXPECT_EQ(u.run("echo " + second + " | $U token set alice ci --read-only").output, "replaced\n");
    // Token, expiry and scope now equal what is stored, so the repeat has nothing to do.
    EXPECT_EQ(u.run("echo " + second + " | $U token set alice ci --read-only").output, "unchanged\n");
    list = u.tokens();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].read_only);
}

TEST(TokenCommand, RefusalsLeaveTheFileAsItWas)
{
    UserCommand u;
    // The printed token is thrown away; the test needs only the stored entry, so that there is
    // something a refusal could damage.
    ASSERT_EQ(u.run("echo long enough pw | $U add alice; $U token add alice ci >/dev/null").status, 0);
    const std::string before = read_file(u.savepath + "/tokens");
    struct Case {
        const char* command;
        int status;
        const char* says;
    };
    // Status 2 is for a command line that is wrong in itself, such as a bad label or 0 and 3651
    // days for --expires. Status 1 is for a well-formed command that cannot be carried out, such
    // as an unknown account, a token of the wrong length or a caller who is not root.
    const Case cases[] = {
        {"$U token add alice ci", 1, "has a token ci already"},
        {"$U token add bob ci", 1, "no account bob"},
        {"$U token remove alice other", 1, "has no token other"},
        {"echo short | $U token set alice ci", 1, "43 to 128"},
        {"$U token set alice ci </dev/null", 1, "43 to 128"},
        {"head -c 300 /dev/zero | tr '\\0' x | $U token set alice ci", 1, "longer than 128"},
        {"$U token", 2, "usage"},
        {"$U token add alice", 2, "usage"},
        {"$U token add alice ci extra", 2, "usage"},
        {"$U token remove alice ci --expires 3", 2, "usage"},
        {"$U token remove alice ci --read-only", 2, "usage"},
        {"$U token list alice extra", 2, "usage"},
        {"$U token add alice ci2 --read-only=yes", 2, "usage"},
        {"$U token add alice 'c i'", 2, "label"},
        {"$U token add Alice ci", 2, "account name"},
        {"$U token add alice ci2 --expires 0", 2, "--expires"},
        {"$U token add alice ci2 --expires 3651", 2, "--expires"},
        {"$U token add alice ci2 --expires 3x", 2, "--expires"},
        {"setpriv --reuid=65534 --regid=65534 --clear-groups $U token list", 1, "root"},
    };
    for (const Case& c : cases) {
        const CommandResult r = u.run(c.command);
        EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.command << "\n" << r.output;
        // A wrong command line may print the usage, which has several lines, so only the other
        // failures are held to one.
        if (c.status == 1) {
            EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
        }
    }
    EXPECT_EQ(read_file(u.savepath + "/tokens"), before);
}

TEST(TokenCommand, RemovingAnAccountRemovesItsTokens)
{
    UserCommand u;
    // Alice is removed and then added again under the same name before the tokens are listed.
    // Bob's token has the same label, which shows that the removal goes by account and not by
    // label.
    const CommandResult r = u.run("echo long enough pw | $U add alice; echo long enough pw | $U add bob\n"
                                  "$U token add alice ci >/dev/null; $U token add bob ci >/dev/null\n"
                                  "$U remove alice; echo long enough pw | $U add alice; $U token list");
    EXPECT_EQ(r.status, 0) << r.output;
    // The list is all that these commands should print, so the name may not appear anywhere in the
    // output.
    EXPECT_EQ(r.output.find("alice"), std::string::npos) << "a new alice must not inherit: " << r.output;
    EXPECT_NE(r.output.find("bob ci "), std::string::npos) << r.output;
}

}  // namespace

}  // namespace fenceloom
