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

// What reading a small file came to. A missing file is told apart from the
// other failures for the callers to whom absence means "empty".
enum class FileState { read, missing, failed };
struct FileRead {
    FileState state = FileState::read;
    std::string why;  // empty when read
};

// Reads the whole file at `path` into `out`, refusing a symbolic link and
// any file longer than `limit` bytes (then `out` is left empty).
[[nodiscard]] FileRead read_small_file(const std::string& path, std::size_t limit, std::string& out);

}  // namespace fenceloom
