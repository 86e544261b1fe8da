// SPDX-License-Identifier: GPL-3.0-or-later
// Everything an apply leaves on record, with one owner: the history
// database, the pending file and the pending apply in memory, behind one
// lock that is held only for as long as a record takes, never across an
// install, so that reading the history does not wait for one. How each
// step orders its writes is kept here and nowhere else:
//
//   begin     the entry, its text and the pending record in one
//             transaction, the pending file written and synced inside it
//             (the one synced write before an install), then memory
//   finish    memory first, so that nothing installs the apply or its
//             rollback again whatever the files say, then the database,
//             then the pending file (synced only when the database could
//             not record the end)
//   confirm   the database first: unrecorded, a confirmation would be
//             undone by the next start; then memory, then the pending file
//             unsynced, since the synced history already says how it ended
//
// A write that fails after an install is logged, never fatal: the next
// start settles the apply from what was written. How applies ended since
// the start is counted here, once for each.
#pragma once

#include "pending_file.h"
#include "state_store.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fenceloom {

// What an attempt came to, and how an installed apply ended.
inline constexpr Outcome attempt_outcomes[] = {Outcome::installed, Outcome::refused};
inline constexpr Outcome ended_outcomes[] = {Outcome::confirmed, Outcome::rolled_back,
                                             Outcome::rollback_failed};

struct ApplyRecords {
    std::mutex lock;
    StateStore store;
    PendingFile pending_file;
    std::optional<Pending> pending;
    std::array<std::atomic<long long>, outcome_count> counted = {};
};

// Opens the state under `dir` and learns which apply, if any, an earlier
// run left pending: from the pending file, or from the database when the
// file cannot say. Fails only when not even an empty history can be had.
Failure open_records(ApplyRecords& records, const std::string& dir, std::size_t history_keep);

// Records `entry` as installed with `text` and makes `pending` (its id set
// here) the pending apply; `recorded` runs once the pending file holds it,
// before the commit. On failure nothing is pending, on disk or in memory.
Failure begin_apply(ApplyRecords& records, HistoryEntry& entry, const std::string& text, Pending& pending,
                    const std::function<void()>& recorded = {});

// The install of the pending apply was answered "OK": counted as an
// attempt that was installed.
void count_installed(ApplyRecords& records);

// Ends the pending apply `id` with `outcome` (refused, rolled_back or
// rollback_failed), `error` and `output`; the entry it replaced is live
// again when `replaced_is_live`.
void finish_apply(ApplyRecords& records, long long id, Outcome outcome, const std::string& error,
                  const std::string& output, bool replaced_is_live);

enum class ConfirmStatus { confirmed, not_pending, not_recorded };

// Ends the pending apply `id` as confirmed; `recorded` runs once the
// database holds that.
ConfirmStatus confirm_pending(ApplyRecords& records, long long id,
                              const std::function<void()>& recorded = {});

// A finished entry of its own (a ruleset put back after a failed install),
// counted under its outcome whether or not it can be recorded.
Failure record_put_back(ApplyRecords& records, HistoryEntry& entry, const std::string& text);

std::optional<Pending> pending_apply(ApplyRecords& records);

// The history as list_entries, find_entry and live_entry read it.
Failure list_history(ApplyRecords& records, const HistoryQuery& query, std::vector<HistoryEntry>& entries,
                     bool& more);
Failure find_history_entry(ApplyRecords& records, long long id, HistoryEntry& entry, std::string* text,
                           bool& found);
Failure live_history_entry(ApplyRecords& records, std::optional<long long>& id, std::string& text);

// How often each outcome was counted since the start.
long long times_counted(const ApplyRecords& records, Outcome outcome);

}  // namespace fenceloom
