// The history of applies and the apply waiting for confirmation, kept under
// savepath/state so that both survive a restart:
//     history.json        the entries, newest first, and the next id
//     pending.json        the apply waiting for confirmation, with the
//                         ruleset to go back to; null when none waits
//     rulesets/ID.nft     the text each entry tried to install
// Each file is replaced whole. The history keeps its newest `keep` entries.
// Not locked: the caller holds one lock around every use.
#pragma once

#include "fatal.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace outcome {
inline constexpr const char* installed = "installed";
inline constexpr const char* refused = "refused";
inline constexpr const char* confirmed = "confirmed";
inline constexpr const char* rolled_back = "rolled_back";
inline constexpr const char* rollback_failed = "rollback_failed";
}  // namespace outcome

struct HistoryEntry {
    long long id = 0;
    std::string time;  // ISO 8601 UTC
    std::string user;
    std::string outcome;
    std::string error;  // empty when there is none
    std::optional<long long> restored_from;
};

struct Pending {
    long long id = 0;
    long long confirm_by = 0;  // Unix time, seconds
    std::string previous;      // the live ruleset before the apply
};

struct RulesetStore {
    std::string dir;
    std::size_t keep = 100;
    long long next_id = 1;
    std::vector<HistoryEntry> entries;  // newest first
    std::optional<Pending> pending;
};

// Creates the rulesets directory when missing and reads what is there.
Failure load_store(const std::string& dir, std::size_t keep, RulesetStore& store);

// Gives `entry` the next id and the current time, saves `text` for it and
// the history, dropping the oldest entries beyond `keep`.
Failure add_entry(RulesetStore& store, HistoryEntry& entry, const std::string& text);

// Saves the history after an entry's outcome changed.
Failure save_history(const RulesetStore& store);

// Saves `pending` (or that none waits) and keeps it.
Failure set_pending(RulesetStore& store, std::optional<Pending> pending);

HistoryEntry* find_entry(RulesetStore& store, long long id);

// An entry as the history file keeps it and the API shows it: one form, so
// that what a client reads is what survives a restart.
nlohmann::json entry_json(const HistoryEntry& entry);
Failure read_entry_text(const RulesetStore& store, long long id, std::string& text);

// "2026-12-16T02:00:00Z"
std::string iso_time(long long unix_seconds);
