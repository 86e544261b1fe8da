// SPDX-License-Identifier: GPL-3.0-or-later
#include "ruleset_tables.h"

#include "include_policy.h"

#include <glob.h>

#include <array>
#include <fstream>
#include <iterator>

namespace fenceloom {

namespace {

// Deeper nesting than nft itself allows; a loop of includes ends here.
constexpr int max_include_depth = 16;
// What one included file may hold before it is left unread.
constexpr std::size_t max_included_bytes = 16 << 20;

// The words table_at takes as a family when another word follows them.
constexpr std::array<std::string_view, 6> families = {"ip", "ip6", "inet", "arp", "bridge", "netdev"};

bool is_family(std::string_view word)
{
    for (std::string_view family : families)
        if (word == family)
            return true;
    return false;
}

bool separates(char c)
{
    // Quotes and # are included so that a bare word ends where a quoted string or a comment
    // begins.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '#' ||
           c == '"';
}

// The top-level statements of `text` as their words, quotes taken off.
// Comments, line continuations and whatever stands inside braces are left
// out; a brace block ends its statement.
std::vector<std::vector<std::string>> top_level_statements(std::string_view text)
{
    // The last entry is the statement being built, so there must be one from the start.
    std::vector<std::vector<std::string>> statements(1);
    int depth = 0;
    const auto end_statement = [&statements] {
        // A new entry is opened only when the current one has words, so blank lines and ";;" add
        // no empty statements.
        if (!statements.back().empty())
            statements.emplace_back();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            // Stops at the line feed without consuming it, since it still has to end the statement
            // the comment follows.
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2;
        } else if (c == '{') {
            ++depth;
            ++i;
        } else if (c == '}') {
            // A stray closing brace leaves the depth at zero; a negative depth would hide the
            // statements after it.
            depth = depth > 0 ? depth - 1 : 0;
            if (depth == 0)
                end_statement();
            ++i;
        } else if ((c == '\n' || c == ';') && depth == 0) {
            end_statement();
            ++i;
        } else if (c == '"') {
            // Strings are matched inside braces too, so that a brace or # within quotes is not
            // taken for syntax. A string that is never closed runs to the end of the text.
            const std::size_t close = text.find('"', i + 1);
            const std::size_t stop = close == std::string_view::npos ? text.size() : close;
            if (depth == 0)
                statements.back().emplace_back(text.substr(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (separates(c)) {
            // Reached by blanks at any depth, and by line feeds and semicolons inside braces,
            // where they end no top-level statement.
            ++i;
        } else {
            const std::size_t start = i;
            // A backslash belongs to the word unless a line feed follows it; that pair is left for
            // the continuation branch.
            while (i < text.size() && !separates(text[i]) &&
                   !(text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n'))
                ++i;
            if (depth == 0)
                statements.back().emplace_back(text.substr(start, i - start));
        }
    }
    end_statement();
    // After end_statement the last entry is always empty. Dropping it leaves only statements with
    // at least one word, which scan relies on when it takes the first.
    statements.pop_back();
    return statements;
}

void add_once(std::vector<TableName>& tables, TableName table)
{
    if (!names(tables, table))
        tables.push_back(std::move(table));
}

// The table the words from `at` name: "[family] name"; nothing for a table
// named by its handle, which a text cannot know.
bool table_at(const std::vector<std::string>& words, std::size_t at, TableName& table)
{
    // "inet filter" gives family inet and name filter, while "filter" alone gets nft's default
    // family, ip. A family word with nothing after it is taken as the name.
    if (at < words.size() && is_family(words[at]) && at + 1 < words.size())
        table = {words[at], words[at + 1]};
    else if (at < words.size())
        table = {"ip", words[at]};
    else
        return false;
    return table.name != "handle";
}

std::string read_bounded(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // One byte more than the limit is asked for, so that a file of exactly the limit can be told
    // from a longer one. A longer file gives an empty string, as does one that cannot be opened.
    text.resize(max_included_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.size() > max_included_bytes ? std::string() : text;
}

// Declared ahead because scan and scan_included call each other.
void scan(std::string_view text, const std::vector<std::string>& include_dirs, int depth, RulesetTables& out);

void scan_included(const std::string& pattern, const std::vector<std::string>& include_dirs, int depth,
                   RulesetTables& out)
{
    // Zeroed so that globfree below has a defined structure to work on even when glob finds
    // nothing.
    glob_t matches{};
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i)
            scan(read_bounded(matches.gl_pathv[i]), include_dirs, depth + 1, out);
    globfree(&matches);
}

void scan(std::string_view text, const std::vector<std::string>& include_dirs, int depth, RulesetTables& out)
{
    // Decided once for the whole text: if check_includes returns something that tests true, none
    // of its includes is followed, though its own tables still count. The candidate is depth 0, so
    // texts down to depth 15 may include and those at depth 16 may not.
    const bool may_include = depth < max_include_depth && !check_includes(text, include_dirs);
    for (const std::vector<std::string>& words : top_level_statements(text)) {
        const std::string& verb = words.front();
        // The verbs add, create, delete and destroy have "table" as their second word, so the name
        // is looked for from word 2. In a plain "table inet filter" it starts at word 1.
        const bool on_table = words.size() > 1 && words[1] == "table";
        TableName table;
        if (verb == "flush" && words.size() > 1 && words[1] == "ruleset")
            out.flushes = true;
        else if (verb == "table" && table_at(words, 1, table))
            add_once(out.defines, table);
        else if ((verb == "add" || verb == "create") && on_table && table_at(words, 2, table))
            add_once(out.defines, table);
        else if ((verb == "delete" || verb == "destroy") && on_table && table_at(words, 2, table))
            add_once(out.deletes, table);
        else if (verb == "include" && may_include && words.size() > 1)
            scan_included(words[1], include_dirs, depth, out);
    }
}

}  // namespace

// A linear search by family and name together, so "ip filter" and "inet filter" are different
// tables.
bool names(const std::vector<TableName>& tables, const TableName& table)
{
    for (const TableName& one : tables)
        if (one == table)
            return true;
    return false;
}

RulesetTables scan_ruleset_tables(std::string_view text, const std::vector<std::string>& include_dirs)
{
    RulesetTables out;
    scan(text, include_dirs, 0, out);
    return out;
}

std::vector<TableName> removed_tables(const KernelListing& listing, const RulesetTables& candidate)
{
    std::vector<TableName> removed;
    for (const KernelTable& table : listing.tables) {
        const TableName name{table.family, table.name};
        // A table goes when the candidate flushes the ruleset or deletes it by name, unless the
        // candidate also defines it. With "delete table ip a" and then "table ip a { }", the table
        // a is not listed as removed.
        if ((candidate.flushes || names(candidate.deletes, name)) && !names(candidate.defines, name))
            removed.push_back(name);
    }
    return removed;
}

}  // namespace fenceloom
