// SPDX-License-Identifier: GPL-3.0-or-later
#include "nft_errors.h"

#include <charconv>
#include <optional>

namespace fenceloom {

namespace {

// Turns nft's plain-text output into errors placed in the candidate file, and makes a copy of that
// output without source lines from other files. Both jobs split the text into lines and recognise
// each line by its shape: an include line, a head with a location and message, or a marker line.
// Parsing carries one piece of state from line to line, the chain of includes seen just before a
// head, and uses it to move an error in an included file to the candidate's own include line. The
// line parsers return nothing for text that does not fit, so unfamiliar output is passed over
// rather than reported.
struct Location {
    std::string_view path;
    int line = 0;
    int col_start = 0;
    int col_end = 0;
};

// The whole text must be one number above zero: "12" passes, while "", "12a", "0", "-3" and a
// value too large for int all give nothing.
std::optional<int> positive_number(std::string_view digits)
{
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value <= 0)
        return std::nullopt;
    return value;
}

// "PATH:LINE:COL-COL" or "PATH:LINE:COL", read from the right because the
// path may itself hold colons.
std::optional<Location> parse_location(std::string_view text)
{
    const auto last = text.rfind(':');
    if (last == std::string_view::npos)
        return std::nullopt;
    // For "a:b:12:3-7" the last colon stands before "3-7" and this one before "12", which leaves
    // "a:b" as the path. When the only colon is at position 0 it is found again here, and the
    // check for an empty path rejects it.
    const auto middle = text.rfind(':', last == 0 ? 0 : last - 1);
    if (middle == std::string_view::npos || middle == 0 || middle + 1 >= last)
        return std::nullopt;
    Location at;
    at.path = text.substr(0, middle);
    const auto line = positive_number(text.substr(middle + 1, last - middle - 1));
    std::string_view columns = text.substr(last + 1);
    const auto dash = columns.find('-');
    const auto first = positive_number(columns.substr(0, dash));
    // A single column serves as both ends, so "f:4:9" covers column 9 to 9.
    const auto second = dash == std::string_view::npos ? first : positive_number(columns.substr(dash + 1));
    if (!line || !first || !second || *second < *first)
        return std::nullopt;
    at.line = *line;
    at.col_start = *first;
    at.col_end = *second;
    return at;
}

struct Head {
    Location at;
    std::string message;
};

// "LOCATION: Error: message" (or "Warning:"). A warning keeps its word, so
// that it reads as less than an error.
std::optional<Head> parse_head(std::string_view line)
{
    for (std::string_view kind : {": Error: ", ": Warning: "}) {
        const auto found = line.find(kind);
        if (found == std::string_view::npos)
            continue;
        const auto at = parse_location(line.substr(0, found));
        // A head whose location cannot be read is given up at once, without trying the other kind.
        if (!at)
            return std::nullopt;
        std::string message(line.substr(found + kind.size()));
        if (kind == ": Warning: ")
            message = "Warning: " + message;
        return Head{*at, std::move(message)};
    }
    return std::nullopt;
}

// "In file included from LOCATION:" or, for the next level out,
// "                 from LOCATION:".
std::optional<Location> parse_include(std::string_view line, bool first)
{
    const std::string_view opening = first ? "In file included from " : "from ";
    if (!first) {
        const auto text = line.find_first_not_of(' ');
        // Outer levels are indented, so a line that starts with "from" in its first column is not
        // one of them.
        if (text == std::string_view::npos || text == 0)
            return std::nullopt;
        line.remove_prefix(text);
    }
    if (!line.starts_with(opening) || !line.ends_with(':'))
        return std::nullopt;
    line.remove_prefix(opening.size());
    line.remove_suffix(1);
    return parse_location(line);
}

bool is_marker(std::string_view line)
{
    // A blank line holds nothing but allowed characters, yet it is no marker: at least one ^ or ~
    // must be seen.
    bool marks = false;
    for (char c : line) {
        if (c == '^' || c == '~')
            marks = true;
        else if (c != ' ' && c != '\t')
            return false;
    }
    return marks;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        // Without a line feed lf is npos, and substr then takes all that remains.
        lines.push_back(text.substr(0, lf));
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return lines;
}

std::vector<NftError> parse_nft_errors(std::string_view nft_text, std::string_view candidate_path)
{
    const std::vector<std::string_view> lines = split_lines(nft_text);
    std::vector<NftError> errors;
    std::vector<Location> included_from;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An empty chain means the next include line must have the "In file included from" form;
        // once one is held, only the indented form continues it.
        if (auto include = parse_include(lines[i], included_from.empty())) {
            included_from.push_back(*include);
            continue;
        }
        const auto head = parse_head(lines[i]);
        if (!head) {
            // Any other line breaks the chain, so that its includes are not blamed for a later,
            // unrelated error.
            included_from.clear();
            continue;
        }
        // The echoed source line is the user's own text and could look like
        // an error line; it is passed over with its marker, never parsed.
        if (i + 2 < lines.size() && is_marker(lines[i + 2]))
            i += 2;
        if (head->at.path == candidate_path) {
            errors.push_back({head->at.line, head->at.col_start, head->at.col_end, head->message});
        } else {
            for (const Location& outer : included_from) {
                if (outer.path != candidate_path)
                    continue;
                errors.push_back({outer.line, outer.col_start, outer.col_end,
                                  "In " + std::string(head->at.path) + " line " +
                                      std::to_string(head->at.line) + ": " + head->message});
                break;
            }
        }
        // Each head uses up its chain; the next error brings its own include lines.
        included_from.clear();
    }
    return errors;
}

std::string quote_candidate_only(std::string_view nft_text, std::string_view candidate_path)
{
    const std::vector<std::string_view> lines = split_lines(nft_text);
    std::string out;
    out.reserve(nft_text.size());
    // Line feeds are put before every line but the first, so a final one in the input has to be
    // added back after the loop.
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += first ? "" : "\n";
        first = false;
        out += lines[i];
        const auto head = parse_head(lines[i]);
        if (!head || head->at.path == candidate_path || i + 1 >= lines.size())
            continue;
        // The line after a located error is the source line it names,
        // unless nft went on to another error or include straight away.
        const std::string_view next = lines[i + 1];
        if (parse_head(next) || parse_include(next, true) || parse_include(next, false) || is_marker(next))
            continue;
        out += "\n(line " + std::to_string(head->at.line) + " of " + std::string(head->at.path) + ")";
        // Skips the echoed line that the note has replaced. A marker after it is copied by the
        // next round like any other line.
        ++i;
    }
    if (!nft_text.empty() && nft_text.back() == '\n')
        out += '\n';
    return out;
}

}  // namespace fenceloom
