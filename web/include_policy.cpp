/*
 * Scans a ruleset's text for include statements and refuses the first one whose target is not a
 * regular file under the allowed directories. check_includes resolves those directories once,
 * collects the statements with their line numbers, then judges each path, or each wildcard pattern
 * through its parent directory and its current matches. The verdict picks the sentence returned;
 * an empty result means that no include was refused.
 */
#include "include_policy.h"

#include <glob.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fenceloom {

namespace {

// When quoted is false, path stays empty and check_includes refuses the statement by its line
// alone.
struct Include {
    int line = 0;
    std::string path;
    bool quoted = false;
};

// Words are taken whole, so include_dir or my_include is not mistaken for the keyword.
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
            // Line breaks inside a string still count, so includes after a multi-line string
            // report the right line.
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
            // Looks ahead with its own index; i stays just after the keyword, so the main loop
            // then skips the quoted path as an ordinary string.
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
    // The root needs its own case: for "/etc" the character after the prefix "/" is "e", not a
    // slash.
    if (dir == "/")
        return true;
    // The slash test keeps "/etc/nft" from admitting "/etc/nftables".
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Gives an empty string when realpath fails, for instance on a missing path. realpath allocates
// the buffer, so it is released with free.
std::string resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : "";
}

// The two lists can differ in length, so their positions do not pair up.
struct Dirs {
    std::vector<std::string> as_written;  // lexically normal
    std::vector<std::string> real;        // as the file system resolves them, where it can
};

Dirs allowed_dirs(const std::vector<std::string>& include_dirs)
{
    Dirs dirs;
    for (const std::string& dir : include_dirs) {
        std::string normal = std::filesystem::path(dir).lexically_normal().string();
        // Normalising "/etc/nft.d/" keeps its last slash, and inside would then look for a second
        // one. The root keeps its only character.
        if (normal.size() > 1 && normal.back() == '/')
            normal.pop_back();
        dirs.as_written.push_back(normal);
        if (std::string real = resolved(normal); !real.empty())
            dirs.real.push_back(real);
    }
    return dirs;
}

bool inside_any(const std::string& path, const std::vector<std::string>& dirs)
{
    for (const std::string& dir : dirs)
        if (inside(path, dir))
            return true;
    return false;
}

// A path that cannot be resolved also counts as outside; not_regular is given only once the
// resolved path is known to be inside.
enum class Verdict { allowed, outside, not_regular };

// A path as written, inside the directories before and after resolution.
// Nothing outside them is looked at: the lexical test comes first.
Verdict judge_file(const std::string& path, const Dirs& dirs)
{
    const std::string normal = std::filesystem::path(path).lexically_normal().string();
    // Either spelling of a directory passes here, so a path may go through a symbolic link or name
    // its target.
    if (!inside_any(normal, dirs.as_written) && !inside_any(normal, dirs.real))
        return Verdict::outside;
    const std::string real = resolved(normal);
    if (real.empty() || !inside_any(real, dirs.real))
        return Verdict::outside;
    struct stat seen {};
    if (stat(real.c_str(), &seen) != 0)
        return Verdict::outside;
    return S_ISREG(seen.st_mode) ? Verdict::allowed : Verdict::not_regular;
}

Verdict judge_glob(const std::string& pattern, const Dirs& dirs)
{
    const std::filesystem::path normal = std::filesystem::path(pattern).lexically_normal();
    const std::string parent = normal.parent_path().string();
    // Wildcards in the last name only: a directory chosen by a wildcard
    // could be any directory that appears later.
    if (parent.find_first_of("*?[") != std::string::npos)
        return Verdict::outside;
    const Verdict dir = judge_file(parent, dirs);
    if (dir == Verdict::outside)
        return dir;
    struct stat seen {};
    if (stat(resolved(parent).c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode))
        return Verdict::outside;
    glob_t matches{};
    // GLOB_MARK ends directory matches with a slash, which the loop below relies on. A pattern
    // without matches is allowed, while any other glob error refuses it.
    const int rc = glob(normal.c_str(), GLOB_MARK, nullptr, &matches);
    Verdict verdict = rc == 0 || rc == GLOB_NOMATCH ? Verdict::allowed : Verdict::outside;
    // Stops at the first match refused, such as a symbolic link leading out of the directories,
    // and still reaches globfree.
    for (std::size_t i = 0; rc == 0 && i < matches.gl_pathc && verdict == Verdict::allowed; ++i) {
        const std::string match = matches.gl_pathv[i];
        // nft passes over the directories a wildcard matches, as we do.
        if (!match.ends_with('/'))
            verdict = judge_file(match, dirs);
    }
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

}  // namespace

Failure check_includes(std::string_view text, const std::vector<std::string>& include_dirs)
{
    const Dirs dirs = allowed_dirs(include_dirs);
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
