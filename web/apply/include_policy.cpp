// SPDX-License-Identifier: GPL-3.0-or-later
#include "include_policy.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fenceloom {

namespace {

// Decides whether a candidate ruleset may go to nft, by its characters and by the files it
// includes. check_includes first refuses control characters, then resolves the allowed directories
// and judges what find_includes collected, in text order, stopping at the first include that
// fails. A plain path goes to judge_file; one with a wildcard goes to judge_glob, which puts its
// directory and its matches through judge_file too. Nothing is kept between calls, so each call
// sees the directories as they are then.
struct Include {
    int line = 0;
    std::string path;
    // False when no closed double-quoted string follows the word; `path` is then empty and
    // check_includes refuses the include.
    bool quoted = false;
};

// Words are read whole, so "includes" and "my_include" are not taken for the statement. A hyphen
// ends a word, so "my-include" is taken for one and gets judged.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every include statement, skipping comments and quoted strings as nft's
// scanner does: a string runs to the next double quote, with no escapes.
std::vector<Include> find_includes(std::string_view text)
{
    std::vector<Include> found;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '"') {
            // Line feeds inside a string count too, or every line number after a string spanning
            // lines would be short. An unclosed string leaves `i` past the end, which ends the
            // scan.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                line += text[i] == '\n';
            ++i;
        } else if (is_word_char(c)) {
            const std::size_t start = i;
            while (i < text.size() && is_word_char(text[i]))
                ++i;
            if (text.substr(start, i - start) != "include")
                continue;
            Include include{line, "", false};
            // Only `at` looks ahead; `i` stays just behind the word, so the main loop passes over
            // the file name as an ordinary string and counts its line feeds. Just blanks and tabs
            // are skipped: a name on the next line leaves the include unquoted.
            std::size_t at = i;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
                ++at;
            if (at < text.size() && text[at] == '"') {
                const std::size_t close = text.find('"', at + 1);
                if (close != std::string_view::npos) {
                    include.path = std::string(text.substr(at + 1, close - at - 1));
                    include.quoted = true;
                }
            }
            found.push_back(include);
        } else {
            ++i;
        }
    }
    return found;
}

bool inside(const std::string& path, const std::string& dir)
{
    // The root ends in the very slash the test below looks for after `dir`, so "/etc" would fail
    // that test.
    if (dir == "/")
        return true;
    // The slash must follow the prefix: with `dir` "/etc/nft", "/etc/nft/a" is inside and
    // "/etc/nftables" is not. Both arguments must already be resolved, or a ".." would pass as a
    // prefix match.
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Empty on any failure of realpath, a missing file included. realpath allocates the buffer, so it
// is released with free.
std::string resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : "";
}

// The directories as the file system resolves them; one that does not
// exist allows nothing.
std::vector<std::string> allowed_dirs(const std::vector<std::string>& include_dirs)
{
    std::vector<std::string> dirs;
    for (const std::string& dir : include_dirs)
        if (std::string real = resolved(dir); !real.empty())
            dirs.push_back(real);
    return dirs;
}

bool inside_any(const std::string& path, const std::vector<std::string>& dirs)
{
    for (const std::string& dir : dirs)
        if (inside(path, dir))
            return true;
    return false;
}

enum class Verdict { allowed, outside, not_regular };

// Where `path` leads, judged by what is there once every link is followed.
// A path that leads outside is "outside" whatever it names, or whether it
// names anything.
Verdict judge_file(const std::string& path, const std::vector<std::string>& dirs, bool want_dir = false)
{
    const std::string real = resolved(path);
    if (real.empty() || !inside_any(real, dirs))
        return Verdict::outside;
    // stat reads the type without opening the file, so a device or pipe is recognised before
    // anything reads from it.
    struct stat seen {};
    if (stat(real.c_str(), &seen) != 0)
        return Verdict::outside;
    return (want_dir ? S_ISDIR(seen.st_mode) : S_ISREG(seen.st_mode)) ? Verdict::allowed
                                                                      : Verdict::not_regular;
}

Verdict judge_glob(const std::string& pattern, const std::vector<std::string>& dirs)
{
    const std::string parent = pattern.substr(0, std::max<std::size_t>(pattern.rfind('/'), 1));
    // Wildcards in the last name only: a directory chosen by a wildcard
    // could be any directory that appears later. No backslash anywhere:
    // whether it escapes depends on how the glob is called, and nft's
    // call must match the same names as this one.
    if (parent.find_first_of("*?[") != std::string::npos || pattern.find('\\') != std::string::npos)
        return Verdict::outside;
    if (judge_file(parent, dirs, true) != Verdict::allowed)
        return Verdict::outside;
    glob_t matches{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &matches);
    // A pattern that matches nothing includes nothing and passes; any other glob error refuses it,
    // as the matches are then not fully known.
    Verdict verdict = rc == 0 || rc == GLOB_NOMATCH ? Verdict::allowed : Verdict::outside;
    // Each match is resolved on its own, since a link inside an allowed directory may lead out of
    // it. The first bad match decides for the whole pattern.
    for (std::size_t i = 0; rc == 0 && i < matches.gl_pathc && verdict == Verdict::allowed; ++i)
        verdict = judge_file(matches.gl_pathv[i], dirs);
    globfree(&matches);
    return verdict;
}

std::string list(const std::vector<std::string>& dirs)
{
    std::string out;
    for (const std::string& dir : dirs)
        out += (out.empty() ? "" : ", ") + dir;
    return out.empty() ? "(none)" : out;
}

// C0 controls but tab and line feed, DEL, and the C1 controls as UTF-8.
Failure check_characters(std::string_view text)
{
    int line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // 0x100 is above any byte and means nothing was found. The bytes C2 85 give 0x85, reported
        // as U+0085, while C2 A0 is past the C1 range and passes. A carriage return is 0x0D, so
        // text with CRLF line ends is refused on its first line.
        unsigned code = 0x100;
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
            code = c;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80)
            code = static_cast<unsigned char>(text[i + 1]);
        if (code != 0x100) {
            char name[8];
            std::snprintf(name, sizeof name, "U+%04X", code);
            return "Line " + std::to_string(line) + " holds the control character " + name +
                   ". A ruleset may hold no control character but tab and line feed.";
        }
        line += c == '\n';
    }
    return std::nullopt;
}

}  // namespace

Failure check_includes(std::string_view text, const std::vector<std::string>& include_dirs)
{
    if (Failure f = check_characters(text))
        return f;
    const std::vector<std::string> dirs = allowed_dirs(include_dirs);
    // Names the directories as configured, not as resolved, so one that does not exist is still
    // listed here although it allows nothing.
    const std::string allowed = " Only regular files in " + list(include_dirs) + " may be included.";
    for (const Include& include : find_includes(text)) {
        const std::string where = "line " + std::to_string(include.line);
        if (!include.quoted)
            return "The include on " + where + " does not name its file in double quotes." + allowed;
        const std::string named = "The include of \"" + include.path + "\" on " + where;
        if (!include.path.starts_with('/'))
            return named + " is not an absolute path." + allowed;
        const bool wildcard = include.path.find_first_of("*?[") != std::string::npos;
        switch (wildcard ? judge_glob(include.path, dirs) : judge_file(include.path, dirs)) {
        case Verdict::allowed:
            break;
        case Verdict::outside:
            return named + " names nothing that may be included." + allowed;
        case Verdict::not_regular:
            return named +
                   (wildcard ? " matches something that is not a regular file." : " is not a regular file.") +
                   allowed;
        }
    }
    return std::nullopt;
}

}  // namespace fenceloom
