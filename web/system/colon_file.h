// SPDX-License-Identifier: GPL-3.0-or-later
// The files fenceloom-user writes as root and the web server reads, the
// accounts and the tokens under paths.savepath: one record a line, its
// fields parted by colons. Read line by line; replaced whole.
#pragma once

#include "failure.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

// Takes one line's fields, or says what the line is not ("is not NAME:HASH").
using TakeFields = std::function<Failure(const std::vector<std::string_view>& fields)>;

// Reads `path` (at most `limit` bytes, never through a symbolic link) and
// hands each line's fields to `take` in order; a last line without its line
// feed, as an editor may leave it, counts. A missing file has no lines and
// is no failure. The first refusal ends the read as "PATH: line N " and
// take's words.
Failure read_colon_file(const std::string& path, std::size_t limit, const TakeFields& take);

// Replaces the file whole with one line per record: owner root, group
// `group`, mode 0640, so that the web server's user can read it and nobody
// else can.
Failure write_colon_file(const std::string& path, const std::vector<std::vector<std::string>>& records,
                         gid_t group);

}  // namespace fenceloom
