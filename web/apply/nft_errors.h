// SPDX-License-Identifier: GPL-3.0-or-later
// Reading nft's complaints about a candidate ruleset, so that the page can
// point at the lines it names. nft writes each error as
//     FILE:LINE:COL-COL: Error: message
//     <the source line>
//     <spaces, then ^ and ~ under the columns>
// with "In file included from FILE:LINE:COL-COL:" and "from ..." lines
// before an error that lies in an included file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

struct NftError {
    int line;       // 1-based, in the candidate file
    int col_start;  // 1-based and counted in bytes, as nft counts; both ends included
    int col_end;
    std::string message;  // without the "Error: " prefix
};

// The errors (and warnings) that nft located in `candidate_path`, in nft's
// order. An error in an included file is reported at the candidate's
// include line, its message naming the file and line it came from. Errors
// located nowhere in the candidate are left out.
std::vector<NftError> parse_nft_errors(std::string_view nft_text, std::string_view candidate_path);

// `nft_text` with each source line nft echoes from a file other than the
// candidate replaced by that file's name and line number: an answer or a
// history entry quotes no line of any other file.
std::string quote_candidate_only(std::string_view nft_text, std::string_view candidate_path);

// `text` cut at its line feeds, without them; a last line feed ends no
// further, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace fenceloom
