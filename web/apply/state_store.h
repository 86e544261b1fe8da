// SPDX-License-Identifier: GPL-3.0-or-later
// The history of applies, each with the ruleset text it tried to install,
// and the apply waiting for confirmation, in one SQLite database at
// savepath/state/history.db (write-ahead log). An apply's entry, its text
// and its pending record go in one transaction; the history keeps its
// newest `keep` entries, pruned in that transaction. Every commit is synced
// but that one: the pending file, synced inside it, is what a rollback
// needs before the install, and a power cut that takes the unsynced commit
// leaves no entry behind rather than a wrong one.
// Not locked: the caller holds one lock around every use.
#pragma once

#include "failure.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace fenceloom {

// Where an entry stands: the history stores, the API shows and the
// metrics count each under its name.
enum class Outcome { installed, refused, confirmed, rolled_back, rollback_failed, baseline };
inline constexpr std::size_t outcome_count = 6;

std::string_view outcome_name(Outcome outcome);
// The outcome named `name`; nothing for any other text.
std::optional<Outcome> outcome_named(std::string_view name);

// nft's output is stored and answered up to this many bytes, the mark that
// it was cut included.
inline constexpr std::size_t stored_text_limit = 64 * 1024;

struct HistoryEntry {
    long long id = 0;
    std::string time;  // ISO 8601 UTC
    std::string user;
    std::optional<std::string> token_label;  // set when applied with a token
    Outcome outcome = Outcome::installed;
    std::string error;   // empty when there is none
    std::string output;  // nft's whole answer to a refused apply, capped
    std::optional<long long> restored_from;
    std::string comment;
    std::optional<long long> replaced;  // the entry live when this one was applied
    bool baseline = false;              // the ruleset found before the first apply
    bool live = false;                  // filled in when read: the entry live now
};

struct Pending {
    long long id = 0;
    long long confirm_by = 0;  // Unix time, seconds, as clients are shown it
    std::string previous;      // the live ruleset before the apply
    std::string user = {};     // whose apply it is; "" for one an earlier run left
    // The SHA-256 (hex) of the ruleset applied; "" where a record written by
    // an earlier version does not say.
    std::string candidate_sha256 = {};
    // When the window closes, on the monotonic clock, so that a step of the
    // wall clock neither stretches nor cuts it; set at install, or at start
    // for an apply an earlier run left.
    std::chrono::steady_clock::time_point deadline = {};
};

// The database's handle is SQLite's own type, named but not defined here:
// SQLite's header stays inside this unit.
struct Database {
    void operator()(sqlite3* db) const;
};

struct StateStore {
    std::unique_ptr<sqlite3, Database> db;
    std::size_t keep = 100;
};

// Opens (or creates) dir/history.db. A database that cannot be read is
// moved aside with a log line and a new one begun; history.json,
// pending.json and rulesets/ of earlier versions are imported into a new
// database once and then renamed with ".imported". Fails only when not even
// an empty database can be had.
Failure open_state(const std::string& dir, std::size_t keep, StateStore& store);

// Records a new apply in one transaction: the ruleset found before the
// first apply as the baseline entry when the history is empty, `entry`
// with `text` as installed and live, and `pending` for it, whose id is set
// here. `before_commit` runs inside the transaction and can still refuse it.
// The commit is not synced (see above).
Failure record_apply(StateStore& store, HistoryEntry& entry, const std::string& text, Pending& pending,
                     const std::function<Failure()>& before_commit);

// Closes the pending apply `id` with `outcome`, `error` and `output`; the
// entry it replaced is live again when `replaced_is_live`.
Failure close_apply(StateStore& store, long long id, Outcome outcome, const std::string& error,
                    const std::string& output, bool replaced_is_live);

// Adds a finished entry (a ruleset put back after a failed install).
Failure add_entry(StateStore& store, HistoryEntry& entry, const std::string& text);

// The pending record, as the last transaction left it.
Failure stored_pending(StateStore& store, std::optional<Pending>& pending);

struct HistoryQuery {
    std::optional<long long> before;  // ids below this one
    int limit = 50;
    std::optional<std::string> user;
    std::optional<Outcome> outcome;
};

// Newest first; `more` when older entries match too.
Failure list_entries(StateStore& store, const HistoryQuery& query, std::vector<HistoryEntry>& entries,
                     bool& more);

// Entry `id` and, when `text` is given, its ruleset; `found` false when
// there is none.
Failure find_entry(StateStore& store, long long id, HistoryEntry& entry, std::string* text, bool& found);

// The entry live now and its ruleset text; none before the first apply.
Failure live_entry(StateStore& store, std::optional<long long>& id, std::string& text);

// `text` in at most stored_text_limit bytes: cut at a character boundary
// and marked as cut when longer.
std::string capped(const std::string& text);

}  // namespace fenceloom
