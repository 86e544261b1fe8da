// SPDX-License-Identifier: GPL-3.0-or-later
#include "colon_file.h"

#include "atomic_file.h"

namespace fenceloom {

namespace {

// Yields at least one field and keeps empty ones: "a::b" gives "a", "" and "b", and an empty line
// gives a single empty field.
std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        line.remove_prefix(colon + 1);
    }
}

}  // namespace

Failure read_colon_file(const std::string& path, std::size_t limit, const TakeFields& take)
{
    std::string text;
    if (FileRead read = read_small_file(path, limit, text); read.state != FileState::read) {
        if (read.state == FileState::missing)
            return std::nullopt;
        return std::move(read.why);
    }
    std::string_view rest = text;
    for (int number = 1; !rest.empty(); ++number) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        // Steps past the line feed too, so a text that ends in one yields no extra empty line:
        // "a\nb\n" gives two lines, as does "a\nb".
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        // The fields are views into text, which is gone when this function returns, so take must
        // copy whatever it wants to keep.
        if (Failure refused = take(split_fields(line)))
            return path + ": line " + std::to_string(number) + " " + *refused;
    }
    return std::nullopt;
}

Failure write_colon_file(const std::string& path, const std::vector<std::vector<std::string>>& records,
                         gid_t group)
{
    std::string text;
    for (const std::vector<std::string>& fields : records) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            text += (i == 0 ? "" : ":") + fields[i];
        text += '\n';
    }
    return write_file_atomically(path, text, 0640, FileOwner{0, group});
}

}  // namespace fenceloom
