// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as a candidate ruleset before the include policy, and as nft's
// complaint about it before the error parser and the quote filter, on a
// fixed tree of files: an allowed directory holding a regular file, a
// subdirectory, a FIFO, a link to /dev/zero and a link to a folder outside
// it, beside a secret. In the input, '@' stands for the allowed directory
// and '%' for the folder outside, so that the fuzzer reaches real files.
//
// What must hold: a control character but tab and line feed is refused
// naming its line; a candidate that is one include passes only when what
// the kernel opens for each name nft would read (found here through open
// and /proc/self/fd, not realpath) is a regular file in the allowed
// directory; every located error lies in the candidate; the quote filter
// keeps the line count and replaces only echoed lines of other files.

#include "fuzz_check.h"
#include "include_policy.h"
#include "nft_errors.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using namespace fenceloom;

namespace {

std::string root;
std::string allowed;
std::string outside;

void write_text(const std::string& path, const char* text)
{
    std::ofstream(path) << text;
}

std::string substituted(std::string_view input)
{
    std::string out;
    for (char c : input) {
        if (c == '@')
            out += allowed;
        else if (c == '%')
            out += outside;
        else
            out += c;
    }
    return out;
}

// The line of the first control character other than tab and line feed
// (C0, DEL, and C1 as UTF-8), or 0.
int control_line(std::string_view text)
{
    int line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F))
            return line;
        line += c == '\n';
    }
    return 0;
}

// Where the kernel leads `path`, as the fuzzer's own process opens it.
bool opens_regular_file_inside(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true;  // nft could not open it either
    struct stat seen {};
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const bool regular = fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode);
    close(fd);
    const std::string real = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    return regular && real.starts_with(allowed + "/");
}

void check_single_include(const std::string& path)
{
    if (control_line(path) != 0 || path.find('"') != std::string::npos)
        return;
    const Failure verdict = check_includes("include \"" + path + "\"\n", {allowed});
    if (verdict)
        return;
    check(path.starts_with('/'), "only absolute paths pass");
    if (path.find_first_of("*?[") == std::string::npos) {
        check(opens_regular_file_inside(path), "a passing include opens a regular file inside");
        return;
    }
    glob_t matches{};
    if (glob(path.c_str(), 0, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i)
            check(opens_regular_file_inside(matches.gl_pathv[i]),
                  "every name a passing glob matches opens a regular file inside");
    globfree(&matches);
}

void check_nft_text(const std::string& text, const std::string& candidate)
{
    for (const NftError& error : parse_nft_errors(text, candidate))
        check(error.line >= 1 && error.col_start >= 1 && error.col_start <= error.col_end,
              "every located error has a line and an ordered column range");
    const std::string quoted = quote_candidate_only(text, candidate);
    check(quoted.ends_with('\n') == text.ends_with('\n'), "a final line feed is kept as it was");
    const std::vector<std::string_view> before = split_lines(text);
    const std::vector<std::string_view> after = split_lines(quoted);
    check(before.size() == after.size(), "the quote filter keeps the number of lines");
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] == after[i])
            continue;
        const bool after_head = i > 0 && (before[i - 1].find(": Error: ") != std::string_view::npos ||
                                          before[i - 1].find(": Warning: ") != std::string_view::npos);
        check(after_head && after[i].starts_with("(line ") && after[i].ends_with(")"),
              "only the line after an error head is replaced, by a note naming its file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/fuzz-include-XXXXXX";
    const char* made = mkdtemp(pattern);
    check(made != nullptr, "a scratch directory");
    root = made;
    allowed = root + "/allowed";
    outside = root + "/outside";
    mkdir(allowed.c_str(), 0755);
    mkdir((allowed + "/sub").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    mkdir((outside + "/inner").c_str(), 0755);
    write_text(allowed + "/ok.nft", "table inet ok {\n}\n");
    write_text(allowed + "/sub/deeper.nft", "table inet deeper {\n}\n");
    write_text(outside + "/secret.nft", "secret\n");
    write_text(outside + "/inner/secret.nft", "secret\n");
    mkfifo((allowed + "/fifo").c_str(), 0644);
    check(symlink("/dev/zero", (allowed + "/zero").c_str()) == 0, "the zero link");
    check(symlink((outside + "/inner").c_str(), (allowed + "/sub/link").c_str()) == 0, "the folder link");
    check(symlink((allowed + "/ok.nft").c_str(), (allowed + "/same.nft").c_str()) == 0, "the inner link");
    check(symlink((outside + "/secret.nft").c_str(), (allowed + "/out.nft").c_str()) == 0, "the outer link");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = substituted(std::string_view(reinterpret_cast<const char*>(data), size));
    const Failure verdict = check_includes(text, {allowed});
    check(check_includes(text, {allowed}) == verdict, "the same text gets the same verdict");
    const int line = control_line(text);
    if (line != 0) {
        check(verdict &&
                  verdict->starts_with("Line " + std::to_string(line) + " holds the control character"),
              "a control character is refused naming its line");
    } else {
        check(!verdict || !verdict->starts_with("Line "), "only a control character is refused as one");
        if (verdict)
            check(valid_utf8(*verdict) || !valid_utf8(text), "a refusal of UTF-8 text is UTF-8");
    }
    const std::size_t lf = text.find('\n');
    check_single_include(text.substr(0, lf));
    check_nft_text(text, allowed + "/candidate.nft");
    return 0;
}
