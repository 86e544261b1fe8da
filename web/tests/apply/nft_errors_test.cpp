// SPDX-License-Identifier: GPL-3.0-or-later
#include "nft_errors.h"

#include <gtest/gtest.h>

#include <ostream>

namespace fenceloom {

bool operator==(const NftError& a, const NftError& b)
{
    return a.line == b.line && a.col_start == b.col_start && a.col_end == b.col_end && a.message == b.message;
}

std::ostream& operator<<(std::ostream& out, const NftError& e)
{
    return out << e.line << ":" << e.col_start << "-" << e.col_end << " " << e.message;
}

namespace {

// Every text below is what nft 1.0.6 (Debian 12) wrote to standard error
// for `nft -c -f FILE` inside `unshare --net`, with the broken ruleset at
// FILE. Only the file names were chosen; nothing else was edited.

const char* const syntax_error = "/tmp/nftcap/syntax.nft:4:21-21: Error: syntax error, unexpected newline\n"
                                 "\t\ttcp dport 22 acept\n"
                                 "\t\t                  ^\n";
const char* const unknown_table = "/tmp/nftcap/unknown_table.nft:1:16-21: Error: No such file or directory\n"
                                  "add chain inet nosuch input\n"
                                  "               ^^^^^^\n";
const char* const unknown_chain =
    "/tmp/nftcap/unknown_chain.nft:3:8-14: Error: Could not process rule: No such file or directory\n"
    "\t\tjump nowhere\n"
    "\t\t     ^^^^^^^\n";
const char* const bad_set_element =
    "/tmp/nftcap/badset.nft:4:26-35: Error: Could not resolve hostname: Name or service not known\n"
    "\t\telements = { 10.0.0.1, 10.0.0.300 }\n"
    "\t\t                       ^^^^^^^^^^\n";
const char* const wrong_type = "/tmp/nftcap/wrongtype.nft:5:13-19: Error: Could not resolve service: "
                               "Servname not supported for ai_socktype\n"
                               "\t\ttcp dport \"ssh-x\" accept\n"
                               "\t\t          ^^^^^^^\n";
const char* const unknown_set_and_address_as_port =
    "/tmp/nftcap/dupset.nft:8:12-21: Error: No such file or directory\n"
    "\t\tip saddr @nosuchset accept\n"
    "\t\t         ^^^^^^^^^^\n"
    "/tmp/nftcap/dupset.nft:9:13-20: Error: Could not resolve service: Servname not supported for "
    "ai_socktype\n"
    "\t\ttcp dport 10.0.0.1 accept\n"
    "\t\t          ^^^^^^^^\n";
const char* const missing_include =
    "/tmp/nftcap/missing_include.nft:2:1-31: Error: File not found: /tmp/nftcap/nope.nft\n"
    "include \"/tmp/nftcap/nope.nft\"\n"
    "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
const char* const error_in_included_file =
    "In file included from /tmp/nftcap/outer.nft:2:1-32:\n"
    "/tmp/nftcap/inner.nft:3:16-16: Error: syntax error, unexpected newline\n"
    "\t\tcounter bogus\n"
    "\t\t             ^\n";
const char* const error_two_includes_deep =
    "In file included from /tmp/nftcap/deep_mid.nft:2:1-32:\n"
    "                 from /tmp/nftcap/deep_outer.nft:1:1-35:\n"
    "/tmp/nftcap/inner.nft:3:16-16: Error: syntax error, unexpected newline\n"
    "\t\tcounter bogus\n"
    "\t\t             ^\n";
const char* const three_errors =
    "/tmp/nftcap/several.nft:4:21-21: Error: syntax error, unexpected newline\n"
    "\t\ttcp dport 22 acept\n"
    "\t\t                  ^\n"
    "/tmp/nftcap/several.nft:5:21-21: Error: syntax error, unexpected newline\n"
    "\t\tudp dport 53 droop\n"
    "\t\t                  ^\n"
    "/tmp/nftcap/several.nft:8:12-20: Error: Could not resolve hostname: Name or service not known\n"
    "\t\tip daddr 1.2.3.999 accept\n"
    "\t\t         ^^^^^^^^^\n";
const char* const errors_out_of_line_order =
    "/tmp/nftcap/badprio.nft:7:8-8: Error: redefinition of symbol 'x'\n"
    "define x = 2\n"
    "       ^\n"
    "/tmp/nftcap/badprio.nft:9:10-10: Error: syntax error, unexpected '{', expecting string\n"
    "\tchain c {\n"
    "\t        ^\n"
    "/tmp/nftcap/badprio.nft:10:3-5: Error: syntax error, unexpected tcp\n"
    "\t\ttcp dport $undefined accept\n"
    "\t\t^^^\n"
    "/tmp/nftcap/badprio.nft:11:2-2: Error: syntax error, unexpected '}'\n"
    "\t}\n"
    "\t^\n"
    "/tmp/nftcap/badprio.nft:12:1-1: Error: syntax error, unexpected '}'\n"
    "}\n"
    "^\n"
    "/tmp/nftcap/badprio.nft:3:26-37: Error: invalid priority expression value in this context.\n"
    "\t\ttype filter hook input priority foo;\n"
    "\t\t                       ^^^^^^^^^^^^\n";
// The second error names line 3 of a two-line file: the end of the file.
const char* const unexpected_end_of_file =
    "/tmp/nftcap/glob.nft:2:52-52: Error: syntax error, unexpected '}', expecting newline or semicolon\n"
    "table ip a { chain b { meta mark set 0x12345678901 } }\n"
    "                                                   ^\n"
    "/tmp/nftcap/glob.nft:3:1-1: Error: syntax error, unexpected end of file\n"
    "table ip a { chain b { meta mark set 0x12345678901 } }\n"
    "^\n";
// Columns count bytes: the error is at the first byte of "ö".
const char* const non_ascii_line = "/tmp/nftcap/utf.nft:4:21-21: Error: syntax error, unexpected junk\n"
                                   "\t\tip saddr 1.2.3.4 c\303\266unter\n"
                                   "\t\t                  ^\n";
// The ruleset's second line is itself text in nft's error form.
const char* const echoed_line_looks_like_an_error =
    "/tmp/nftcap/forge.nft:2:1-1: Error: syntax error, unexpected /\n"
    "/tmp/nftcap/forge.nft:1:1-5: Error: forged\n"
    "^\n";
const char* const set_without_type =
    "/tmp/nftcap/notype.nft:2:6-6: Error: set definition does not specify key\n"
    "\tset s {\n"
    "\t    ^\n";
const char* const unknown_hook = "/tmp/nftcap/multiline.nft:3:20-29: Error: unknown chain hook\n"
                                 "\t\ttype filter hook nosuchhook priority 0;\n"
                                 "\t\t                 ^^^^^^^^^^\n";
const char* const candidate_missing =
    "internal:0:0-0: Error: Could not open file \"/tmp/nftcap/none.nft\": No such file or directory\n"
    "\n"
    "\n";
const char* const candidate_is_a_directory = "input in flex scanner failed\n";

struct Case {
    const char* name;
    const char* text;
    const char* candidate;
    std::vector<NftError> expected;
};

const Case cases[] = {
    {"syntax error",
     syntax_error,
     "/tmp/nftcap/syntax.nft",
     {{4, 21, 21, "syntax error, unexpected newline"}}},
    {"unknown table",
     unknown_table,
     "/tmp/nftcap/unknown_table.nft",
     {{1, 16, 21, "No such file or directory"}}},
    {"unknown chain",
     unknown_chain,
     "/tmp/nftcap/unknown_chain.nft",
     {{3, 8, 14, "Could not process rule: No such file or directory"}}},
    {"bad set element",
     bad_set_element,
     "/tmp/nftcap/badset.nft",
     {{4, 26, 35, "Could not resolve hostname: Name or service not known"}}},
    {"wrong type",
     wrong_type,
     "/tmp/nftcap/wrongtype.nft",
     {{5, 13, 19, "Could not resolve service: Servname not supported for ai_socktype"}}},
    {"unknown set, address as port",
     unknown_set_and_address_as_port,
     "/tmp/nftcap/dupset.nft",
     {{8, 12, 21, "No such file or directory"},
      {9, 13, 20, "Could not resolve service: Servname not supported for ai_socktype"}}},
    {"missing include",
     missing_include,
     "/tmp/nftcap/missing_include.nft",
     {{2, 1, 31, "File not found: /tmp/nftcap/nope.nft"}}},
    {"error in included file points at the include",
     error_in_included_file,
     "/tmp/nftcap/outer.nft",
     {{2, 1, 32, "In /tmp/nftcap/inner.nft line 3: syntax error, unexpected newline"}}},
    {"two includes deep, candidate outermost",
     error_two_includes_deep,
     "/tmp/nftcap/deep_outer.nft",
     {{1, 1, 35, "In /tmp/nftcap/inner.nft line 3: syntax error, unexpected newline"}}},
    {"two includes deep, candidate in the middle",
     error_two_includes_deep,
     "/tmp/nftcap/deep_mid.nft",
     {{2, 1, 32, "In /tmp/nftcap/inner.nft line 3: syntax error, unexpected newline"}}},
    {"three errors",
     three_errors,
     "/tmp/nftcap/several.nft",
     {{4, 21, 21, "syntax error, unexpected newline"},
      {5, 21, 21, "syntax error, unexpected newline"},
      {8, 12, 20, "Could not resolve hostname: Name or service not known"}}},
    {"errors kept in nft's order",
     errors_out_of_line_order,
     "/tmp/nftcap/badprio.nft",
     {{7, 8, 8, "redefinition of symbol 'x'"},
      {9, 10, 10, "syntax error, unexpected '{', expecting string"},
      {10, 3, 5, "syntax error, unexpected tcp"},
      {11, 2, 2, "syntax error, unexpected '}'"},
      {12, 1, 1, "syntax error, unexpected '}'"},
      {3, 26, 37, "invalid priority expression value in this context."}}},
    {"unexpected end of file",
     unexpected_end_of_file,
     "/tmp/nftcap/glob.nft",
     {{2, 52, 52, "syntax error, unexpected '}', expecting newline or semicolon"},
      {3, 1, 1, "syntax error, unexpected end of file"}}},
    {"non-ASCII line", non_ascii_line, "/tmp/nftcap/utf.nft", {{4, 21, 21, "syntax error, unexpected junk"}}},
    {"echoed line is never read as an error",
     echoed_line_looks_like_an_error,
     "/tmp/nftcap/forge.nft",
     {{2, 1, 1, "syntax error, unexpected /"}}},
    {"set without type",
     set_without_type,
     "/tmp/nftcap/notype.nft",
     {{2, 6, 6, "set definition does not specify key"}}},
    {"unknown hook", unknown_hook, "/tmp/nftcap/multiline.nft", {{3, 20, 29, "unknown chain hook"}}},
    {"candidate missing: located nowhere", candidate_missing, "/tmp/nftcap/none.nft", {}},
    {"candidate a directory: located nowhere", candidate_is_a_directory, "/tmp/nftcap/", {}},
    {"errors in another file only", three_errors, "/tmp/nftcap/syntax.nft", {}},
    {"included error with the candidate not in the chain",
     error_in_included_file,
     "/tmp/nftcap/other.nft",
     {}},
    {"path sharing a prefix with the candidate", syntax_error, "/tmp/nftcap/syntax.nf", {}},
    {"empty text", "", "/tmp/nftcap/syntax.nft", {}},
};

TEST(NftErrors, RealNftTextsGiveTheCandidatesLinesAndColumns)
{
    for (const Case& c : cases)
        EXPECT_EQ(parse_nft_errors(c.text, c.candidate), c.expected) << c.name;
}

// Never seen from nft 1.0.6 for any ruleset tried, so written by hand in the
// same form: the single-column location and the warning word.
TEST(NftErrors, SingleColumnAndWarningFormsAreRead)
{
    const char* text = "/run/c.nft:7:3: Warning: something to note\n"
                       "\t\tsome text\n"
                       "\t\t^\n"
                       "/run/c.nft:9:1-4: Error: worse\n";
    const std::vector<NftError> expected = {{7, 3, 3, "Warning: something to note"}, {9, 1, 4, "worse"}};
    EXPECT_EQ(parse_nft_errors(text, "/run/c.nft"), expected);
}

TEST(NftErrors, MalformedLocationsAreSkipped)
{
    for (const char* text :
         {"/run/c.nft:0:1-1: Error: line zero\n", "/run/c.nft:2:5-3: Error: backwards\n",
          "/run/c.nft:x:1-1: Error: not a number\n", "/run/c.nft:2:-1: Error: no start\n",
          "/run/c.nft:99999999999:1-1: Error: overflow\n", "/run/c.nft:2: Error: no column\n"})
        EXPECT_EQ(parse_nft_errors(text, "/run/c.nft"), std::vector<NftError>{}) << text;
}

TEST(NftErrors, PathWithColonsIsReadFromTheRight)
{
    const std::vector<NftError> expected = {{5, 2, 3, "boom: really"}};
    EXPECT_EQ(parse_nft_errors("/run/a:b:1:1/c.nft:5:2-3: Error: boom: really\n", "/run/a:b:1:1/c.nft"),
              expected);
}

// Only the candidate's own lines are quoted: an include of any other file
// shows where the error is, never what the line says.
TEST(NftErrors, LinesOfOtherFilesAreReplacedByTheirPlace)
{
    struct Case {
        const char* name;
        const char* text;
        const char* candidate;
        const char* expected;
    };
    const Case cases[] = {
        {"error in an included file", error_in_included_file, "/tmp/nftcap/outer.nft",
         "In file included from /tmp/nftcap/outer.nft:2:1-32:\n"
         "/tmp/nftcap/inner.nft:3:16-16: Error: syntax error, unexpected newline\n"
         "(line 3 of /tmp/nftcap/inner.nft)\n"
         "\t\t             ^\n"},
        {"the candidate's own lines stay", three_errors, "/tmp/nftcap/several.nft", three_errors},
        {"another candidate path: every source line goes", missing_include, "/run/candidate.nft",
         "/tmp/nftcap/missing_include.nft:2:1-31: Error: File not found: /tmp/nftcap/nope.nft\n"
         "(line 2 of /tmp/nftcap/missing_include.nft)\n"
         "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"},
        {"a line that names no place stays", "reload refused by the test\n", "/run/c.nft",
         "reload refused by the test\n"},
        {"an error with no source line after it",
         "/etc/x:1:1-2: Error: first\n/run/c.nft:2:1-1: Error: second\n", "/run/c.nft",
         "/etc/x:1:1-2: Error: first\n/run/c.nft:2:1-1: Error: second\n"},
        {"a secret's line without a marker after it",
         "/etc/secret:1:1-9: Error: syntax error\nhunter2 password\n", "/run/c.nft",
         "/etc/secret:1:1-9: Error: syntax error\n(line 1 of /etc/secret)\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote_candidate_only(c.text, c.candidate), c.expected) << c.name;
}

}  // namespace
}  // namespace fenceloom
