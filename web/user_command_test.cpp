// fenceloom-user run for real, as root, in a private mount namespace whose
// /etc is an overlay: the test's settings file sits at /etc/fenceloom and a
// test user can be added to /etc/passwd there, while the host's /etc stays
// as it is. savepath is a temporary directory.
#include "accounts.h"
#include "harness.h"
#include "password.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Checks the command from outside, by its output, its exit status and the files it leaves. Each
// test makes a UserCommand, adjusts its fields if it wants a broken setup, and passes shell text
// to run(), which builds the whole environment anew. Only savepath carries over between the runs
// of one test, so a later run sees the accounts an earlier one wrote. The group id here goes into
// the test's passwd entry and is expected again on the accounts file.
constexpr gid_t web_gid = 64998;

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// opens it again, so a'b becomes 'a'\''b'. run() nests it, quoting paths inside the script and
// then the script itself.
std::string quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct UserCommand {
    // Must stay the first member, because savepath's initialiser below calls dir.file().
    TempDir dir;
    std::string savepath = dir.file("save");
    // Appended to the generated settings as it stands, so a test can put a faulty table here
    // before calling run().
    std::string web_table = "[web]\nuser = \"flweb\"\n";
    bool web_user_exists = true;

    // Runs `commands` (a shell script; $U is fenceloom-user) in the namespace.
    CommandResult run(const std::string& commands)
    {
        Settings settings;
        settings.paths.savepath = savepath;
        write_file(dir.file("settings.toml"), settings_toml(settings) + web_table);
        // A fresh overlay each time: what one run added to /etc is gone in the next.
        std::filesystem::remove_all(dir.file("overlay"));
        std::filesystem::create_directories(dir.file("overlay/up"));
        std::filesystem::create_directories(dir.file("overlay/work"));
        // If the mount or the copy fails, the script must stop here; otherwise the lines after it
        // would write to the host's /etc.
        std::string script = "set -e\n";
        script += "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir.file("overlay/up") +
                  ",workdir=" + dir.file("overlay/work") + " /etc\n";
        script += "cp " + quote(dir.file("settings.toml")) + " /etc/fenceloom\n";
        if (web_user_exists) {
            script += "echo 'flweb:x:64999:" + std::to_string(web_gid) + "::/nonexistent:/usr/sbin/nologin' >> /etc/passwd\n";
            script += "echo 'flweb:x:" + std::to_string(web_gid) + ":' >> /etc/group\n";
        }
        // From here on a failing command no longer ends the script, so a test can echo $? after
        // it. The status run_command reports is then that of the last command.
        script += "U=" + quote(FENCELOOM_USER_BINARY) + "\nset +e\n" + commands;
        // With /dev/null as standard input the program does not take its terminal path, and a
        // command without a pipe of its own reads an empty password instead of waiting.
        return run_command("unshare --mount -- /bin/sh -c " + quote(script) + " </dev/null");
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
    // The first password ends with a line feed and the second with end of input, the two ways a
    // line may end.
    CommandResult r = u.run(
        "printf 'first secret\\n' | $U add alice; echo \"add=$?\"\n"
        "printf 'bob pass' | $U add bob; echo \"add=$?\"\n"
        "$U list; echo \"list=$?\"\n");
    EXPECT_EQ(r.output, "add=0\nadd=0\nalice\nbob\nlist=0\n");
    std::vector<Account> list = u.accounts();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(verify_password(list[0].hash, "first secret")) << "the line feed must not be part of it";
    EXPECT_TRUE(verify_password(list[1].hash, "bob pass"));
    struct stat st = {};
    ASSERT_EQ(stat((u.savepath + "/accounts").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // one of those fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, web_gid);
    ASSERT_EQ(stat(u.savepath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "savepath is made 0755 root when missing";

    r = u.run("echo 'second secret' | $U passwd alice; echo \"passwd=$?\"\n"
              "$U remove bob; echo \"remove=$?\"\n"
              "$U list\n");
    EXPECT_EQ(r.output, "passwd=0\nremove=0\nalice\n");
    list = u.accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(verify_password(list[0].hash, "second secret"));
    // The old password must stop working, which shows that passwd replaced the hash.
    EXPECT_FALSE(verify_password(list[0].hash, "first secret"));
}

TEST(UserCommand, RefusalsLeaveTheFileAsItWas)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo pw | $U add alice").status, 0);
    // Compared byte for byte at the end, so even a rewrite with a fresh hash of the same password
    // would show.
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
        {"$U passwd alice", "empty"},  // stdin is /dev/null
        {"head -c 1025 /dev/zero | tr '\\0' x | $U passwd alice", "longer than 1024"},
    };
    for (const Case& c : cases) {
        const CommandResult r = u.run(c.command);
        EXPECT_EQ(r.status, 1) << c.command << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.command << "\n" << r.output;
        // The first line feed being the last byte means the refusal is a single line.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    }
    EXPECT_EQ(read_file(u.savepath + "/accounts"), before);
}

TEST(UserCommand, LongestPasswordIsTaken)
{
    UserCommand u;
    // Exactly the limit, the counterpart of the 1025 bytes refused above. A pipeline's status is
    // that of its last command, here the program.
    const CommandResult r = u.run("head -c 1024 /dev/zero | tr '\\0' x | $U add alice");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<Account> list = u.accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(verify_password(list[0].hash, std::string(1024, 'x')));
}

TEST(UserCommand, MissingWebUserIsExplainedButListStillWorks)
{
    UserCommand u;
    ASSERT_EQ(u.run("echo pw | $U add alice").status, 0);
    // Takes effect at the next run, since the fresh overlay no longer has the user; alice's
    // account stays because savepath is outside /etc.
    u.web_user_exists = false;
    CommandResult r = u.run("$U add bob </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("flweb does not exist"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("adduser --system"), std::string::npos) << r.output;
    // Listing needs no group to write for, so it must not depend on the web user.
    r = u.run("$U list");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "alice\n");
}

TEST(UserCommand, WrongWebUserSettingIsRefused)
{
    UserCommand u;
    // Valid TOML with the wrong type, so the refusal comes from the check of the value and not
    // from the parser.
    u.web_table = "[web]\nuser = 7\n";
    const CommandResult r = u.run("$U add alice </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("web.user must be a user name"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(u.savepath + "/accounts"));
}

TEST(UserCommand, WrongCommandLineOrUserExitsTwo)
{
    UserCommand u;
    // In order: missing or surplus words, an unknown command, three names that break the rules,
    // and a correct command run by a user other than root.
    for (const char* command : {"$U", "$U add", "$U list extra", "$U frob alice", "$U add Alice", "$U add 'a b'",
                                "$U passwd ''", "setpriv --reuid=65534 --regid=65534 --clear-groups $U list"}) {
        const CommandResult r = u.run(command);
        EXPECT_EQ(r.status, 2) << command << "\n" << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    }
    EXPECT_NE(u.run("setpriv --reuid=65534 --regid=65534 --clear-groups $U list").output.find("root"),
              std::string::npos);
    // Status 2 is decided before anything is touched, so after all these runs not even the
    // directory may exist.
    EXPECT_FALSE(std::filesystem::exists(u.savepath));
}

}  // namespace
