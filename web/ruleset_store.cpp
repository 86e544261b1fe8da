/*
 * Holds the history of applies and the one waiting for confirmation in memory and mirrors both to
 * files under one directory. load_store comes first, since it sets the directory the paths are
 * built from and the limit on entries. After that add_entry and set_pending update the
 * RulesetStore and its files together, while a caller that edits an entry through find_entry must
 * call save_history itself. JSON errors while loading become a Failure, so a damaged file stops
 * the load instead of passing for an empty history.
 */
#include "ruleset_store.h"

#include "atomic_file.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

namespace {

using nlohmann::json;

// Generous for any real ruleset or history, small enough that a damaged
// file cannot take all memory.
constexpr std::size_t state_file_limit = 256 * 1024 * 1024;

std::string history_path(const RulesetStore& store)
{
    return store.dir + "/history.json";
}

std::string pending_path(const RulesetStore& store)
{
    return store.dir + "/pending.json";
}

std::string text_path(const RulesetStore& store, long long id)
{
    return store.dir + "/rulesets/" + std::to_string(id) + ".nft";
}

// Inverse of entry_json. at() throws on a missing key and get() on a wrong type, which load_store
// turns into its damaged-state failure; error and restored_from may be absent because entry_json
// leaves them out when unset.
HistoryEntry entry_from_json(const json& in)
{
    HistoryEntry entry;
    entry.id = in.at("id").get<long long>();
    entry.time = in.at("time").get<std::string>();
    entry.user = in.at("user").get<std::string>();
    entry.outcome = in.at("outcome").get<std::string>();
    if (in.contains("error"))
        entry.error = in.at("error").get<std::string>();
    if (in.contains("restored_from"))
        entry.restored_from = in.at("restored_from").get<long long>();
    return entry;
}

// Reads a JSON state file; `found` is false when it does not exist.
Failure read_json(const std::string& path, json& out, bool& found)
{
    std::string bytes;
    if (Failure f = read_small_file(path, state_file_limit, bytes)) {
        found = false;
        if (errno == ENOENT)
            return std::nullopt;
        return f;
    }
    found = true;
    try {
        out = json::parse(bytes);
    } catch (const json::exception& e) {
        return path + ": " + e.what();
    }
    return std::nullopt;
}

Failure write_json(const std::string& path, const json& value)
{
    return write_file_atomically(path, value.dump(1) + "\n", 0600);
}

}  // namespace

json entry_json(const HistoryEntry& entry)
{
    json out = {{"id", entry.id}, {"time", entry.time}, {"user", entry.user}, {"outcome", entry.outcome}};
    if (!entry.error.empty())
        out["error"] = entry.error;
    if (entry.restored_from)
        out["restored_from"] = *entry.restored_from;
    return out;
}

std::string iso_time(long long unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Failure load_store(const std::string& dir, std::size_t keep, RulesetStore& store)
{
    store = RulesetStore{};
    store.dir = dir;
    store.keep = keep;
    // mkdir makes just the last level, so dir itself must already exist. EEXIST is the usual case
    // after a first start.
    if (mkdir((dir + "/rulesets").c_str(), 0700) != 0 && errno != EEXIST)
        return "creating " + dir + "/rulesets: " + describe_errno(errno);
    try {
        json history;
        bool found = false;
        if (Failure f = read_json(history_path(store), history, found))
            return f;
        if (found) {
            store.next_id = history.at("next_id").get<long long>();
            for (const json& entry : history.at("entries"))
                store.entries.push_back(entry_from_json(entry));
        }
        json pending;
        if (Failure f = read_json(pending_path(store), pending, found))
            return f;
        // set_pending writes null rather than removing the file, so a file that is found can still
        // mean that nothing waits.
        if (found && !pending.is_null())
            store.pending =
                Pending{pending.at("id").get<long long>(), pending.at("confirm_by").get<long long>(),
                        pending.at("previous").get<std::string>()};
    } catch (const json::exception& e) {
        return "the state under " + dir + " is damaged: " + e.what();
    }
    return std::nullopt;
}

Failure save_history(const RulesetStore& store)
{
    // An explicit array, so that an empty history is saved as [] and not as null.
    json entries = json::array();
    for (const HistoryEntry& entry : store.entries)
        entries.push_back(entry_json(entry));
    return write_json(history_path(store), {{"next_id", store.next_id}, {"entries", entries}});
}

Failure add_entry(RulesetStore& store, HistoryEntry& entry, const std::string& text)
{
    // next_id moves on only once the text is written: with next_id 7 the text goes to
    // rulesets/7.nft and the next entry gets 8, but after a failed write 7 is handed out again.
    entry.id = store.next_id;
    entry.time = iso_time(std::time(nullptr));
    // The text first: a history that names an entry always has its text.
    if (Failure f = write_file_atomically(text_path(store, entry.id), text, 0600))
        return f;
    store.next_id += 1;
    store.entries.insert(store.entries.begin(), entry);
    std::vector<long long> dropped;
    // The newest entry is at the front, so the back is the oldest: with keep at 100 and 101
    // entries, one is dropped and its id noted.
    while (store.entries.size() > store.keep) {
        dropped.push_back(store.entries.back().id);
        store.entries.pop_back();
    }
    if (Failure f = save_history(store))
        return f;
    // Only once the history no longer names them; a crash in between leaves
    // a stray file, never a missing one.
    for (long long id : dropped)
        unlink(text_path(store, id).c_str());
    return std::nullopt;
}

Failure set_pending(RulesetStore& store, std::optional<Pending> pending)
{
    json value = nullptr;
    if (pending)
        value = {{"id", pending->id}, {"confirm_by", pending->confirm_by}, {"previous", pending->previous}};
    // The file is written before memory changes, so when the write fails store.pending still holds
    // the earlier state.
    if (Failure f = write_json(pending_path(store), value))
        return f;
    store.pending = std::move(pending);
    return std::nullopt;
}

// The pointer is into store.entries, so a later add_entry, which inserts at the front, can leave
// it dangling or on another entry. Null when the id is unknown or already dropped.
HistoryEntry* find_entry(RulesetStore& store, long long id)
{
    for (HistoryEntry& entry : store.entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

Failure read_entry_text(const RulesetStore& store, long long id, std::string& text)
{
    return read_small_file(text_path(store, id), state_file_limit, text);
}
