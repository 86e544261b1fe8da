// SPDX-License-Identifier: GPL-3.0-or-later
// State files replaced whole: a crash or a full disk leaves either the old
// file or the new one at the path, never a mixture. Also the bounded reader
// for those files.
#pragma once

#include "failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace fenceloom {

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// Writes `bytes` to a fresh temporary file beside `path` (made by mkostemp,
// so a name planted there is never followed or reused),
// sets its mode and, when given, its owner, syncs it, renames it over `path`
// and syncs the directory. On failure the temporary file is removed and
// `path` is as it was.
Failure write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode,
                              std::optional<FileOwner> owner = std::nullopt);

// Reads the whole file at `path` into `out`, refusing a symbolic link and
// any file longer than `limit` bytes. A missing file is a failure too, with
// errno left at ENOENT so that a caller for whom absence means "empty" can
// tell it apart; every other failure leaves errno at another value.
Failure read_small_file(const std::string& path, std::size_t limit, std::string& out);

}  // namespace fenceloom
