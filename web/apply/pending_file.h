// SPDX-License-Identifier: GPL-3.0-or-later
// What a rollback needs, kept apart from the history database so that a
// damaged history cannot hide it: the pending apply's id, its deadline, the
// digest of the ruleset it installed and the ruleset that was live before
// it, in savepath/state/pending.
//
// The file is made once and then rewritten in place, at most one
// fdatasync per change and no rename: a record is checked by its SHA-256, so one torn by
// a crash reads as damaged, never as another record; and the record for
// "none" is a few bytes at the start of blocks the file already holds, so
// clearing it needs no free space.
#pragma once

#include "failure.h"
#include "fd.h"
#include "state_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace fenceloom {

struct PendingFile {
    std::string path;
    Fd fd;
};

// Opens the file at `path`, creating it (empty, 0600) when missing.
Failure open_pending_file(const std::string& path, PendingFile& file);

// Writes `pending` and syncs it.
Failure write_pending(PendingFile& file, const Pending& pending);

// Writes that no apply waits; syncs it when `sync`. Left to the page
// cache where a synced history record already says how the apply ended:
// the record it would leave behind after a power cut is read as ended.
Failure clear_pending(PendingFile& file, bool sync = true);

enum class PendingState {
    none,     // no apply waits
    waiting,  // `pending` waits
    unknown,  // missing, empty or damaged: the file cannot say
};

struct PendingRead {
    PendingState state = PendingState::unknown;
    Pending pending;
    std::string why;  // for unknown: what was wrong
    bool missing = false;
};

PendingRead read_pending_file(const std::string& path);

// The SHA-256 of `text` in lowercase hex, as a record names the candidate.
std::string ruleset_sha256(std::string_view text);

}  // namespace fenceloom
