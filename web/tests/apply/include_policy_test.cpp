// SPDX-License-Identifier: GPL-3.0-or-later
// The include policy: what a candidate may include, and control characters.

#include "harness.h"
#include "include_policy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace fenceloom {
namespace {

class IncludePolicy : public testing::Test {
protected:
    TempDir dir;
    std::string allowed = dir.file("allowed");
    void SetUp() override
    {
        std::filesystem::create_directories(allowed + "/sub");
        write_file(allowed + "/ok.nft", "table inet ok {\n}\n");
        write_file(allowed + "/other.nft", "table inet other {\n}\n");
        write_file(dir.file("secret.key"), "-----BEGIN PRIVATE KEY-----\n");
        std::filesystem::create_symlink(allowed + "/ok.nft", allowed + "/link-in.nft");
        std::filesystem::create_symlink(dir.file("secret.key"), allowed + "/link-out");
        std::filesystem::create_symlink("/dev/zero", allowed + "/zero");
        mkfifo((allowed + "/fifo").c_str(), 0644);
        // sub/link/.. is dir/elsewhere to the kernel, and only to the text
        // is it sub.
        std::filesystem::create_directories(dir.file("elsewhere/inner"));
        write_file(dir.file("elsewhere/secret.nft"), "table inet secret {\n}\n");
        std::filesystem::create_symlink(dir.file("elsewhere/inner"), allowed + "/sub/link");
    }
    Failure check(const std::string& text) { return check_includes(text, {allowed}); }
};

TEST_F(IncludePolicy, RegularFilesInsideTheDirectoriesPass)
{
    for (const std::string& text :
         {"include \"" + allowed + "/ok.nft\"\n", "include \"" + allowed + "/link-in.nft\"\n",
          "include \"" + allowed + "/sub/../ok.nft\"\n", "include \"" + allowed + "/*.nft\"\n",
          "include \"" + allowed + "/nothing-yet-*.nft\"\n", "include\t\"" + allowed + "/o?.nft\"\n",
          std::string("# include \"/etc/shadow\"\ntable inet t {\n}\n"),
          std::string("table inet t {\n\tchain c {\n\t\tcomment \"include /etc/shadow\"\n\t}\n}\n"),
          std::string("table inet include_rules {\n}\n")}) {
        const Failure f = check(text);
        EXPECT_FALSE(f) << text << ": " << *f;
    }
}

TEST_F(IncludePolicy, EverythingElseIsRefusedNamingTheDirectories)
{
    struct Case {
        std::string text;
        std::string expected;  // part of the sentence
    };
    const std::string outside = "names nothing that may be included.";
    const Case cases[] = {
        {"include \"" + dir.file("secret.key") + "\"\n", outside},
        {"include \"" + allowed + "/link-out\"\n", outside},
        {"include \"" + allowed + "/../secret.key\"\n", outside},
        {"include \"" + allowed + "/zero\"\n", outside},
        {"include \"/dev/zero\"\n", outside},
        {"include \"/etc/*.conf\"\n", outside},
        {"include \"" + dir.path + "/*/ok.nft\"\n", outside},
        {"include \"" + allowed + "/link-*\"\n", outside},
        {"include \"" + allowed + "/sub/link/../*\"\n", outside},
        {"include \"" + allowed + "/sub/link/../secret.nft\"\n", outside},
        {"include \"" + allowed + "/sub/link/../s*.nft\"\n", outside},
        {"include \"" + allowed + "/\\*.nft\"\n", outside},
        {"include \"" + allowed + "/fifo\"\n", "is not a regular file."},
        {"include \"" + allowed + "/fi*\"\n", "matches something that is not a regular file."},
        {"include \"" + allowed + "/s?b\"\n", "matches something that is not a regular file."},
        {"include \"" + allowed + "/sub\"\n", "is not a regular file."},
        {"include \"ok.nft\"\n", "is not an absolute path."},
        {"include $file\n", "does not name its file in double quotes."},
        {"include\n", "does not name its file in double quotes."},
    };
    for (const Case& c : cases) {
        const Failure f = check(c.text);
        EXPECT_TRUE(f) << c.text;
        if (!f)
            continue;
        EXPECT_NE(f->find(c.expected), std::string::npos) << c.text << ": " << *f;
        EXPECT_NE(f->find("Only regular files in " + allowed + " may be included."), std::string::npos) << *f;
    }
    const Failure second_line = check("include \"" + allowed + "/ok.nft\"\n\ninclude \"/etc/passwd\"\n");
    ASSERT_TRUE(second_line);
    EXPECT_NE(second_line->find("on line 3"), std::string::npos) << *second_line;
}

TEST_F(IncludePolicy, ControlCharactersButTabAndLineFeedRefuseTheCandidateNamingTheirLine)
{
    const std::string nul(1, '\0');
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // nft reads the name up to the NUL: the secret, not ok.nft.
        {"include \"" + dir.file("secret.key") + nul + "/../allowed/ok.nft\"\n",
         "Line 1 holds the control character U+0000."},
        {"include \"/dev/zero" + nul + "/../allowed/*\"\n", "Line 1 holds the control character U+0000."},
        {"table inet t {\n}\n# " + nul + "\n", "Line 3 holds the control character U+0000."},
        {"table inet t {\r\n}\r\n", "Line 1 holds the control character U+000D."},
        {"table inet t {\n\tchain c {\n\t\tcomment \"\x1b[2J\"\n",
         "Line 3 holds the control character U+001B."},
        {"\n\n\n\x7f", "Line 4 holds the control character U+007F."},
        {"table inet t {\n}\n\xC2\x85", "Line 3 holds the control character U+0085."},
        {"\v", "Line 1 holds the control character U+000B."},
    };
    for (const Case& c : cases) {
        const Failure f = check(c.text);
        EXPECT_TRUE(f) << c.expected;
        if (!f)
            continue;
        EXPECT_TRUE(f->starts_with(c.expected)) << *f;
        EXPECT_EQ(f->find(dir.path), std::string::npos) << "the path is not quoted back: " << *f;
    }
    // Text around the controls: no-break space and other characters pass.
    EXPECT_FALSE(check("table inet t {\n\tchain c {\n\t\tcomment \"caf\xC3\xA9\xC2\xA0\xC3\x9F!\"\n"))
        << "U+00A0 is no control character";
}

TEST_F(IncludePolicy, PathsOutsideReadTheSameWhetherOrNotAnythingIsThere)
{
    // Existing and missing, readable and not: only the path differs.
    auto shape = [&](const std::string& path) {
        Failure f = check("include \"" + path + "\"\n");
        EXPECT_TRUE(f) << path;
        std::string text = f.value_or("");
        const std::size_t at = text.find(path);
        return at == std::string::npos ? text : text.replace(at, path.size(), "PATH");
    };
    const std::string existing = shape(dir.file("secret.key"));
    EXPECT_EQ(shape(dir.file("no-such.key")), existing);
    EXPECT_EQ(shape("/etc/shadow"), existing);
    EXPECT_EQ(shape("/root/.no-such-dir/file"), existing);
    EXPECT_EQ(shape(allowed + "/link-out"), existing);
}

}  // namespace
}  // namespace fenceloom
