// SPDX-License-Identifier: GPL-3.0-or-later
#include "state_store.h"

#include "atomic_file.h"
#include "file_crypto.h"
#include "journal.h"
#include "state_layout.h"

#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace fenceloom {

namespace {

using nlohmann::json;

// Generous for any history an earlier version could have written, small
// enough that a damaged file cannot take all memory.
constexpr std::size_t old_file_limit = 256 * 1024 * 1024;

// Compared with the database's user_version, which SQLite starts at 0 for a new file. Any stored
// value other than 0 or this one makes open_database fail, and open_state then moves the database
// aside, so raising the number without a migration step would set existing histories aside.
constexpr int schema_version = 1;

// Run on each open, hence IF NOT EXISTS throughout. In pending and live the key can only be 1, so
// each holds one row at most and INSERT OR REPLACE overwrites it.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS entries (
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    user TEXT NOT NULL,
    token_label TEXT,
    outcome TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT '',
    output TEXT NOT NULL DEFAULT '',
    restored_from INTEGER,
    comment TEXT NOT NULL DEFAULT '',
    replaced INTEGER,
    baseline INTEGER NOT NULL DEFAULT 0,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_by_user ON entries (user, id);
CREATE TABLE IF NOT EXISTS pending (
    only INTEGER PRIMARY KEY CHECK (only = 1),
    id INTEGER NOT NULL,
    confirm_by INTEGER NOT NULL,
    previous TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS live (
    only INTEGER PRIMARY KEY CHECK (only = 1),
    id INTEGER NOT NULL
);
)";

// The columns of an entry, in the order read_entry takes them.
constexpr const char* entry_columns =
    "id, time, user, token_label, outcome, error, output, restored_from, comment, replaced, baseline, "
    "id = (SELECT id FROM live)";

// Lets early returns release a statement. One declared after a Transaction is finalized before
// that Transaction's destructor rolls back.
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Reads the connection's latest error, so it has to be called before anything else uses `db`.
std::string sqlite_failure(sqlite3* db, const std::string& doing)
{
    return doing + ": " + sqlite3_errmsg(db);
}

// Runs SQL that needs no parameters and whose rows don't matter; an empty Failure means success.
Failure run(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return std::nullopt;
    // SQLite allocates the message, so it is copied before being freed; if there is none, the
    // connection's own error text stands in.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    // Only the first 40 characters of the SQL go into the message, which keeps the long schema
    // text out of it.
    return std::string(sql).substr(0, 40) + ": " + text;
}

Failure prepare(sqlite3* db, const std::string& sql, Statement& statement)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    // Taken over before the check: on an error `raw` is null, so the caller is left with an empty
    // statement and not with an earlier one.
    statement.reset(raw);
    if (rc != SQLITE_OK)
        return sqlite_failure(db, "preparing a statement");
    return std::nullopt;
}

void bind_value(sqlite3_stmt* statement, int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries such
    // as the result of capped(). An empty string is stored as empty text, not as NULL, which the
    // NOT NULL columns rely on.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_value(sqlite3_stmt* statement, int index, long long value)
{
    sqlite3_bind_int64(statement, index, value);
}

// An empty optional becomes SQL NULL. The nullable columns need that, and so do the filters of
// list_entries, which test their parameters with IS NULL.
template <typename T> void bind_value(sqlite3_stmt* statement, int index, const std::optional<T>& value)
{
    if (value)
        bind_value(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

// NULL reads as an empty string; callers that must tell the two apart check the column type first.
// The text is fetched before its length, as the fetch may convert the value and change its size,
// and taking the length keeps embedded zero bytes.
std::string column_text(sqlite3_stmt* statement, int column)
{
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : "";
}

std::optional<long long> column_id(sqlite3_stmt* statement, int column)
{
    // sqlite3_column_int64 gives 0 for NULL, which would pass for an entry id.
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

// clang-format off
constexpr std::pair<Outcome, std::string_view> outcome_names[outcome_count] = {
    {Outcome::installed,       "installed"},
    {Outcome::refused,         "refused"},
    {Outcome::confirmed,       "confirmed"},
    {Outcome::rolled_back,     "rolled_back"},
    {Outcome::rollback_failed, "rollback_failed"},
    {Outcome::baseline,        "baseline"},
};
// clang-format on

Failure read_entry(sqlite3_stmt* statement, HistoryEntry& entry)
{
    // The column numbers below follow entry_columns, so a change to that list must be made here
    // and in find_entry too. On a Failure the entry is left partly filled.
    entry = {};
    entry.id = sqlite3_column_int64(statement, 0);
    entry.time = column_text(statement, 1);
    entry.user = column_text(statement, 2);
    if (sqlite3_column_type(statement, 3) != SQLITE_NULL)
        entry.token_label = column_text(statement, 3);
    const std::string outcome = column_text(statement, 4);
    // An unknown name is an error rather than a default, since a guessed outcome would misreport
    // what happened to the ruleset.
    if (const std::optional<Outcome> known = outcome_named(outcome))
        entry.outcome = *known;
    else
        return "history entry " + std::to_string(entry.id) + " has an unknown outcome: " + outcome;
    entry.error = column_text(statement, 5);
    entry.output = column_text(statement, 6);
    entry.restored_from = column_id(statement, 7);
    entry.comment = column_text(statement, 8);
    entry.replaced = column_id(statement, 9);
    entry.baseline = sqlite3_column_int(statement, 10) != 0;
    // With no live row the comparison yields NULL, which reads as 0, so no entry is then shown as
    // live.
    entry.live = sqlite3_column_int(statement, 11) != 0;
    return std::nullopt;
}

// Runs a statement that returns no rows.
Failure finish(sqlite3* db, sqlite3_stmt* statement, const std::string& doing)
{
    // Constraint violations and a full disk show up in this step, not when the statement is
    // prepared.
    if (sqlite3_step(statement) != SQLITE_DONE)
        return sqlite_failure(db, doing);
    return std::nullopt;
}

// A transaction that is rolled back unless committed.
struct Transaction {
    // Borrowed: the connection must outlive the transaction.
    sqlite3* db;
    // True only between a successful BEGIN and a successful COMMIT, so the destructor also rolls
    // back after a COMMIT that failed.
    bool open = false;
    explicit Transaction(sqlite3* database) : db(database) {}
    Failure begin()
    {
        // IMMEDIATE takes the write lock up front, so a competing writer makes this call fail
        // instead of a statement halfway through.
        if (Failure f = run(db, "BEGIN IMMEDIATE"))
            return f;
        open = true;
        return std::nullopt;
    }
    Failure commit()
    {
        if (Failure f = run(db, "COMMIT"))
            return f;
        open = false;
        return std::nullopt;
    }
    ~Transaction()
    {
        // The result is ignored: after some errors SQLite has already rolled back by itself, and
        // this ROLLBACK then merely fails.
        if (open)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
};

// Stores the entry and writes its final id back into it. The live flag isn't a column here; it
// comes from the live table, which callers set with set_live. Callers hold a transaction, so that
// the entry and the rows pointing at it land together.
Failure insert_entry(sqlite3* db, HistoryEntry& entry, const std::string& text)
{
    Statement insert;
    if (Failure f = prepare(db,
                            "INSERT INTO entries (id, time, user, token_label, outcome, error, output, "
                            "restored_from, comment, replaced, baseline, text) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            insert))
        return f;
    // Left unbound, the parameter is NULL and SQLite assigns the id, one above the highest
    // present: after 41 comes 42. The import passes ids of its own, which are kept.
    if (entry.id > 0)
        bind_value(insert.get(), 1, entry.id);
    bind_value(insert.get(), 2, entry.time);
    bind_value(insert.get(), 3, entry.user);
    bind_value(insert.get(), 4, entry.token_label);
    bind_value(insert.get(), 5, std::string(outcome_name(entry.outcome)));
    bind_value(insert.get(), 6, capped(entry.error));
    // Only error and output are capped; the ruleset text is stored whole, as a shortened one could
    // not be applied again.
    bind_value(insert.get(), 7, capped(entry.output));
    bind_value(insert.get(), 8, entry.restored_from);
    bind_value(insert.get(), 9, entry.comment);
    bind_value(insert.get(), 10, entry.replaced);
    bind_value(insert.get(), 11, static_cast<long long>(entry.baseline));
    bind_value(insert.get(), 12, text);
    if (Failure f = finish(db, insert.get(), "adding a history entry"))
        return f;
    entry.id = sqlite3_last_insert_rowid(db);
    return std::nullopt;
}

// Replaces the single live row, so the earlier live entry loses its mark in the same step. Nothing
// here checks that `id` exists in entries.
Failure set_live(sqlite3* db, long long id)
{
    Statement set;
    if (Failure f = prepare(db, "INSERT OR REPLACE INTO live (only, id) VALUES (1, ?)", set))
        return f;
    bind_value(set.get(), 1, id);
    return finish(db, set.get(), "marking the live entry");
}

// The baseline, the live entry, the pending one and the entry a rollback
// of it would make live again stay whatever their age.
Failure prune(sqlite3* db, std::size_t keep)
{
    // With keep = 3, baseline 1, entries 2 to 8, and 8 both live and pending with 7 as the one it
    // replaced, 8, 7 and 6 are the newest three and 1 stays as the baseline, so 2 to 5 go. Were 4
    // live instead, it would stay as a fourth. The IS NOT NULL matters: NOT IN over a list holding
    // a NULL is never true, so a pending entry that replaced nothing would stop all pruning.
    Statement drop;
    if (Failure f =
            prepare(db,
                    "DELETE FROM entries WHERE baseline = 0 AND id NOT IN (SELECT id FROM live) "
                    "AND id NOT IN (SELECT id FROM pending) "
                    "AND id NOT IN (SELECT replaced FROM entries WHERE id IN (SELECT id FROM pending) "
                    "AND replaced IS NOT NULL) AND id NOT IN "
                    "(SELECT id FROM entries WHERE baseline = 0 ORDER BY id DESC LIMIT ?)",
                    drop))
        return f;
    bind_value(drop.get(), 1, static_cast<long long>(keep));
    return finish(db, drop.get(), "pruning the history");
}

// Reads the first column of the first row. A query without rows is a Failure as well, which
// record_apply uses to notice that nothing is live.
Failure query_int(sqlite3* db, const char* sql, long long& value)
{
    Statement query;
    if (Failure f = prepare(db, sql, query))
        return f;
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        return sqlite_failure(db, sql);
    value = sqlite3_column_int64(query.get(), 0);
    return std::nullopt;
}

// Opens the database at `path` and checks that it is one of ours, creating
// the tables in a new one.
Failure open_database(const std::string& path, StateStore& store)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Handed over before the check, because SQLite usually returns a handle even when opening
    // fails, and that handle must still be closed. It also carries the error message.
    store.db.reset(raw);
    if (rc != SQLITE_OK)
        return raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3* db = raw;
    // FULL: each commit is synced to the log, so that a confirmation or a
    // rollback survives a power cut; the log spares the second sync that a
    // rollback journal would cost. record_apply lowers it for its commit.
    for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                                "PRAGMA cache_size = -1024", "PRAGMA foreign_keys = OFF"})
        if (Failure f = run(db, setting))
            return f;
    long long version = 0;
    if (Failure f = query_int(db, "PRAGMA user_version", version))
        return f;
    Statement check;
    if (Failure f = prepare(db, "PRAGMA quick_check", check))
        return f;
    // A sound database answers with the single row "ok"; anything else describes the damage.
    if (sqlite3_step(check.get()) != SQLITE_ROW || column_text(check.get(), 0) != "ok")
        return "the integrity check failed: " + column_text(check.get(), 0);
    // The statement was stepped only once and is still active; finalizing it ends its read before
    // the schema is written.
    check.reset();
    if (version != 0 && version != schema_version)
        return "it has schema version " + std::to_string(version) + ", not " + std::to_string(schema_version);
    if (Failure f = run(db, schema))
        return f;
    // Written only when new: on a full disk an existing database still
    // opens, rather than being taken for damaged and moved aside.
    if (version != schema_version)
        if (Failure f = run(db, ("PRAGMA user_version = " + std::to_string(schema_version)).c_str()))
            return f;
    // A table of the same name but other columns is not ours either.
    Statement probe;
    // Preparing alone resolves the column names, so a missing one fails here and no row needs to
    // be read.
    return prepare(db, std::string("SELECT ") + entry_columns + ", text FROM entries LIMIT 0", probe);
}

// ---- the files of earlier versions

bool exists(const std::string& path)
{
    // lstat looks at the path itself, so a symbolic link counts as existing even when its target
    // is gone. Any error counts as absent.
    struct stat seen {};
    return lstat(path.c_str(), &seen) == 0;
}

// Turns both read errors and parse exceptions into a Failure, so the import can skip this file and
// go on with the next.
Failure read_old_json(const std::string& path, json& value)
{
    std::string bytes;
    if (FileRead read = read_small_file(path, old_file_limit, bytes); read.state != FileState::read)
        return std::move(read.why);
    try {
        value = json::parse(bytes);
    } catch (const json::exception& e) {
        return path + ": " + e.what();
    }
    return std::nullopt;
}

// Rebuilds what the old format lacks: which entry each one replaced and which is live. The file is
// walked from oldest to newest with `live` carrying the last entry that took effect. For 1
// confirmed, 2 refused, 3 rolled back, 4 confirmed, the replaced values are none, 1, 1, 1 and
// entry 4 ends up live.
Failure import_history(sqlite3* db, const std::string& dir, const json& history)
{
    try {
        const json& entries = history.at("entries");
        std::optional<long long> live;
        // Stored newest first; inserted oldest first.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            HistoryEntry entry;
            // at() and get() throw on a missing key or a wrong type; the catch below turns that
            // into a Failure, and the caller takes back the entries already inserted.
            entry.id = it->at("id").get<long long>();
            entry.time = it->at("time").get<std::string>();
            entry.user = it->at("user").get<std::string>();
            const std::string outcome = it->at("outcome").get<std::string>();
            if (const std::optional<Outcome> known = outcome_named(outcome))
                entry.outcome = *known;
            else
                return "history.json: entry " + std::to_string(entry.id) +
                       " has an unknown outcome: " + outcome;
            if (it->contains("error"))
                entry.error = it->at("error").get<std::string>();
            if (entry.outcome == Outcome::refused)
                entry.output = entry.error;
            if (it->contains("restored_from"))
                entry.restored_from = it->at("restored_from").get<long long>();
            // Set before `live` moves on, so an entry never names itself as replaced.
            entry.replaced = live;
            std::string text;
            // A ruleset that cannot be read costs only its text: the entry is still imported, with
            // a warning, so later entries can refer to it.
            const FileRead read =
                read_small_file(dir + "/rulesets/" + std::to_string(entry.id) + ".nft", old_file_limit, text);
            if (read.state != FileState::read)
                log_warning("importing history entry " + std::to_string(entry.id) +
                            " without its ruleset: " + read.why);
            // The old id is kept, so restored_from and the pending id still match. A repeated id
            // violates the primary key and fails the whole history part.
            if (Failure f = insert_entry(db, entry, text))
                return f;
            if (entry.outcome == Outcome::confirmed || entry.outcome == Outcome::installed)
                live = entry.id;
        }
        if (live)
            return set_live(db, *live);
    } catch (const json::exception& e) {
        return std::string("history.json: ") + e.what();
    }
    return std::nullopt;
}

Failure import_pending(sqlite3* db, const json& pending)
{
    // A file holding JSON null means nothing is pending, which is a success and not damage.
    if (pending.is_null())
        return std::nullopt;
    try {
        Statement insert;
        if (Failure f = prepare(
                db, "INSERT INTO pending (only, id, confirm_by, previous) VALUES (1, ?, ?, ?)", insert))
            return f;
        bind_value(insert.get(), 1, pending.at("id").get<long long>());
        bind_value(insert.get(), 2, pending.at("confirm_by").get<long long>());
        bind_value(insert.get(), 3, pending.at("previous").get<std::string>());
        return finish(db, insert.get(), "importing the pending apply");
    } catch (const json::exception& e) {
        return std::string("pending.json: ") + e.what();
    }
}

// history.json, pending.json and rulesets/ as earlier versions kept them.
// Each part that cannot be read is left out with a log line; a damaged
// history never keeps the pending apply out.
void import_old_files(sqlite3* db, const std::string& dir)
{
    const std::string history_path = dir + "/history.json";
    const std::string pending_path = dir + "/pending.json";
    // The usual case for a new installation: nothing to import and nothing to log.
    if (!exists(history_path) && !exists(pending_path))
        return;
    // One transaction spans both parts, and a savepoint around each lets one be undone without
    // losing the other.
    Transaction transaction(db);
    if (Failure f = transaction.begin()) {
        log_error("importing the old state files: " + *f);
        return;
    }
    for (const auto& [path, importer] :
         {std::pair<std::string, std::function<Failure(const json&)>>{
              history_path, [&](const json& value) { return import_history(db, dir, value); }},
          {pending_path, [&](const json& value) { return import_pending(db, value); }}}) {
        if (!exists(path))
            continue;
        json value;
        // Read before the savepoint is opened, so an unreadable file leaves nothing to undo.
        Failure f = read_old_json(path, value);
        if (!f)
            f = run(db, "SAVEPOINT part");
        if (!f) {
            // ROLLBACK TO undoes the part but leaves its savepoint open. The next part may still
            // open one of the same name, as SQLite uses the innermost, and the final COMMIT closes
            // them all.
            f = importer(value);
            // A part that can be neither taken back nor kept would be
            // committed half imported: nothing is imported instead.
            if (Failure ended = run(db, f ? "ROLLBACK TO part" : "RELEASE part")) {
                log_error("importing the old state files: " + *ended);
                return;
            }
        }
        if (f)
            log_warning("not imported, as it cannot be read: " + *f);
    }
    if (Failure f = transaction.commit()) {
        log_error("importing the old state files: " + *f);
        return;
    }
    // Renamed only after the commit, so a failed commit leaves the old files under their own
    // names. A file whose part was left out is renamed too and can still be read there.
    for (const std::string& path : {history_path, pending_path, dir + "/rulesets"})
        if (exists(path) && rename(path.c_str(), (path + ".imported").c_str()) != 0)
            log_warning("renaming " + path + " after its import: " + describe_errno(errno));
    log_info("imported the history and pending apply of " + dir + " into the state database");
}

// The suffix is the time in seconds since 1970, which tells apart databases set aside at different
// times.
std::string aside_name(const std::string& path)
{
    return path + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace

std::string_view outcome_name(Outcome outcome)
{
    // Indexes by the enum's value, so outcome_names must list the outcomes in the order of their
    // values.
    return outcome_names[static_cast<std::size_t>(outcome)].second;
}

// Exact, case-sensitive match. Readers treat an empty result as a damaged or foreign entry.
std::optional<Outcome> outcome_named(std::string_view name)
{
    for (const auto& [outcome, named] : outcome_names)
        if (named == name)
            return outcome;
    return std::nullopt;
}

// A text of exactly stored_text_limit bytes is kept as it is. One that is 100 bytes longer is cut
// 64 below the limit, so its mark reports 164 bytes, or slightly more if the cut moves back.
std::string capped(const std::string& text)
{
    if (text.size() <= stored_text_limit)
        return text;
    // Room for the mark within the limit, so that a capped text passes
    // through here again unchanged.
    std::size_t cut = stored_text_limit - 64;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving back to its first byte leaves
    // the whole character out: for C3 A9 with the cut on A9, the cut moves to C3 and both bytes
    // go. The mark takes at most 49 bytes, even with a 20-digit count, so it fits in the 64
    // reserved.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "\n[cut: " + std::to_string(text.size() - cut) + " more bytes not kept]\n";
}

void Database::operator()(sqlite3* db) const
{
    // The v2 form tolerates statements that are still open: the connection is then released once
    // the last of them is finalized.
    sqlite3_close_v2(db);
}

// Tries the database on disk, then a new one in its place, then one in memory; a Failure comes
// back only if that last one fails too.
Failure open_state(const std::string& dir, std::size_t keep, StateStore& store)
{
    store.keep = keep;
    const std::string path = dir + "/" + std::string(history_database_name);
    // Must be asked before opening, which creates the file. Only a database that did not exist
    // gets the import, so old files are never merged into an existing history.
    const bool fresh = !exists(path);
    Failure damaged = open_database(path, store);
    if (!damaged) {
        if (fresh)
            import_old_files(store.db.get(), dir);
        return std::nullopt;
    }
    // Closed before the files are moved, since closing may still write to the log or remove it.
    store.db.reset();
    const std::string aside = aside_name(path);
    // The log and shared-memory files move along under matching names: SQLite finds them by the
    // database's name, and a log left behind would sit beside the new database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string from = path + suffix;
        if (exists(from) && rename(from.c_str(), (aside + suffix).c_str()) != 0)
            log_error("moving " + from + " aside: " + describe_errno(errno));
    }
    log_error("the state database " + path + " cannot be used (" + *damaged + "); moved aside as " + aside +
              ", starting with an empty history");
    if (Failure f = open_database(path, store)) {
        // Still an empty history rather than no service: the pending file
        // keeps what a rollback needs.
        log_error("a new state database cannot be made either (" + *f + "); keeping the history in memory");
        store.db.reset();
        // This history lasts only as long as the connection. The WAL setting does not fail here;
        // SQLite just keeps its in-memory journal.
        return open_database(":memory:", store);
    }
    return std::nullopt;
}

// Records a new apply as installed, live and pending in one transaction. In an empty database the
// baseline becomes entry 1 and live, then the apply becomes entry 2 with replaced = 1 and takes
// over as live. The caller's id, time and outcome are overwritten, and after a Failure `entry` and
// `pending` may already hold an id that was rolled back.
Failure record_apply(StateStore& store, HistoryEntry& entry, const std::string& text, Pending& pending,
                     const std::function<Failure()>& before_commit)
{
    sqlite3* db = store.db.get();
    // NORMAL: the commit goes to the log without a sync; the next synced
    // commit or checkpoint takes it to the disk. Set before the
    // transaction begins, as SQLite asks.
    if (Failure f = run(db, "PRAGMA synchronous = NORMAL"))
        return f;
    // Declared before the transaction so that it is destroyed after it: SQLite doesn't change this
    // setting inside a transaction, and the later close_apply relies on FULL.
    struct Resync {
        sqlite3* db;
        ~Resync() { sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }
    } resync{db};
    Transaction transaction(db);
    if (Failure f = transaction.begin())
        return f;
    const long long now = static_cast<long long>(std::time(nullptr));
    long long entries = 0;
    if (Failure f = query_int(db, "SELECT count(*) FROM entries", entries))
        return f;
    // The first apply also saves the ruleset it replaces, so the history has something to go back
    // to from before it.
    if (entries == 0) {
        HistoryEntry baseline;
        baseline.time = iso_time(now);
        baseline.outcome = Outcome::baseline;
        baseline.baseline = true;
        if (Failure f = insert_entry(db, baseline, pending.previous))
            return f;
        if (Failure f = set_live(db, baseline.id))
            return f;
    }
    long long live = 0;
    // Read before set_live below moves the mark to the new entry. With no live row, entry.replaced
    // stays as the caller passed it.
    if (!query_int(db, "SELECT id FROM live", live))
        entry.replaced = live;
    entry.id = 0;
    entry.time = iso_time(now);
    entry.outcome = Outcome::installed;
    if (Failure f = insert_entry(db, entry, text))
        return f;
    pending.id = entry.id;
    Statement insert;
    // Overwrites any pending apply still recorded, as the table holds just one.
    if (Failure f =
            prepare(db, "INSERT OR REPLACE INTO pending (only, id, confirm_by, previous) VALUES (1, ?, ?, ?)",
                    insert))
        return f;
    bind_value(insert.get(), 1, pending.id);
    bind_value(insert.get(), 2, pending.confirm_by);
    bind_value(insert.get(), 3, pending.previous);
    if (Failure f = finish(db, insert.get(), "recording the pending apply"))
        return f;
    if (Failure f = set_live(db, entry.id))
        return f;
    // Must follow the pending and live rows, since prune reads both to decide what to spare.
    if (Failure f = prune(db, store.keep))
        return f;
    // Runs last, when only the commit can still fail, and its Failure undoes everything above. The
    // commit may fail after the callback has succeeded, so callers must handle a Failure with its
    // effects already in place.
    if (Failure f = before_commit())
        return f;
    return transaction.commit();
}

// Ends the pending apply: the outcome, the removal of the pending row and, after a rollback, the
// move of the live mark are committed together, with the full sync set in open_database.
Failure close_apply(StateStore& store, long long id, Outcome outcome, const std::string& error,
                    const std::string& output, bool replaced_is_live)
{
    sqlite3* db = store.db.get();
    Transaction transaction(db);
    if (Failure f = transaction.begin())
        return f;
    Statement update;
    // Replaces the error and output stored so far. An id that is no longer there updates no row
    // and is not reported.
    if (Failure f = prepare(db, "UPDATE entries SET outcome = ?, error = ?, output = ? WHERE id = ?", update))
        return f;
    bind_value(update.get(), 1, std::string(outcome_name(outcome)));
    bind_value(update.get(), 2, capped(error));
    bind_value(update.get(), 3, capped(output));
    bind_value(update.get(), 4, id);
    if (Failure f = finish(db, update.get(), "recording the outcome"))
        return f;
    // Clears the pending row whatever its id; it is not compared with `id`.
    if (Failure f = run(db, "DELETE FROM pending"))
        return f;
    if (replaced_is_live) {
        Statement back;
        // If entry 5 replaced 3, the live mark returns to 3. The WHERE leaves the mark alone when
        // the entry replaced nothing, as live.id cannot be NULL.
        if (Failure f = prepare(db,
                                "UPDATE live SET id = (SELECT replaced FROM entries WHERE id = ?) "
                                "WHERE (SELECT replaced FROM entries WHERE id = ?) IS NOT NULL",
                                back))
            return f;
        bind_value(back.get(), 1, id);
        bind_value(back.get(), 2, id);
        if (Failure f = finish(db, back.get(), "marking the live entry"))
            return f;
    }
    return transaction.commit();
}

// For entries that leave the live and pending rows as they are. The caller's outcome is kept,
// while id and time are set here.
Failure add_entry(StateStore& store, HistoryEntry& entry, const std::string& text)
{
    sqlite3* db = store.db.get();
    Transaction transaction(db);
    if (Failure f = transaction.begin())
        return f;
    entry.id = 0;
    entry.time = iso_time(static_cast<long long>(std::time(nullptr)));
    if (Failure f = insert_entry(db, entry, text))
        return f;
    if (Failure f = prune(db, store.keep))
        return f;
    return transaction.commit();
}

// Success with `pending` empty means nothing awaits confirmation; a Failure means that could not
// be found out.
Failure stored_pending(StateStore& store, std::optional<Pending>& pending)
{
    pending.reset();
    Statement query;
    if (Failure f = prepare(store.db.get(), "SELECT id, confirm_by, previous FROM pending", query))
        return f;
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_ROW)
        pending = Pending{sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1),
                          column_text(query.get(), 2)};
    else if (rc != SQLITE_DONE)
        return sqlite_failure(store.db.get(), "reading the pending apply");
    return std::nullopt;
}

// Newest first, one page at a time. With limit 2 and entries 9, 8, 7, the query asks for three
// rows, returns 9 and 8 and sets `more`; passing before = 8 then gives 7 with `more` false. An
// empty filter is bound as NULL and so matches every row.
Failure list_entries(StateStore& store, const HistoryQuery& query, std::vector<HistoryEntry>& entries,
                     bool& more)
{
    entries.clear();
    more = false;
    Statement select;
    if (Failure f = prepare(store.db.get(),
                            std::string("SELECT ") + entry_columns +
                                " FROM entries WHERE (?1 IS NULL OR id < ?1) AND (?2 IS NULL OR user = ?2) "
                                "AND (?3 IS NULL OR outcome = ?3) ORDER BY id DESC LIMIT ?4",
                            select))
        return f;
    bind_value(select.get(), 1, query.before);
    bind_value(select.get(), 2, query.user);
    std::optional<std::string> outcome;
    if (query.outcome)
        outcome = std::string(outcome_name(*query.outcome));
    bind_value(select.get(), 3, outcome);
    bind_value(select.get(), 4, static_cast<long long>(query.limit) + 1);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        if (entries.size() == static_cast<std::size_t>(query.limit)) {
            more = true;
            break;
        }
        HistoryEntry entry;
        // One unreadable entry fails the whole listing, with the entries read before it still in
        // the vector.
        if (Failure f = read_entry(select.get(), entry))
            return f;
        entries.push_back(std::move(entry));
    }
    // SQLITE_ROW is no error here: it is what remains after leaving the loop at a full page.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqlite_failure(store.db.get(), "reading the history");
    return std::nullopt;
}

// An unknown id is a success with `found` false and `entry` untouched. Callers who don't need the
// ruleset pass a null `text`.
Failure find_entry(StateStore& store, long long id, HistoryEntry& entry, std::string* text, bool& found)
{
    found = false;
    Statement select;
    if (Failure f =
            prepare(store.db.get(),
                    std::string("SELECT ") + entry_columns + ", text FROM entries WHERE id = ?", select))
        return f;
    bind_value(select.get(), 1, id);
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        return sqlite_failure(store.db.get(), "reading history entry " + std::to_string(id));
    if (Failure f = read_entry(select.get(), entry))
        return f;
    // Set only after the entry has been read in full, so `found` never goes with a partly filled
    // one.
    found = true;
    if (text)
        *text = column_text(select.get(), 12);
    return std::nullopt;
}

// The join gives no row when nothing is marked live or the marked entry is absent; both come back
// as success with an empty id and text.
Failure live_entry(StateStore& store, std::optional<long long>& id, std::string& text)
{
    id.reset();
    text.clear();
    Statement select;
    if (Failure f =
            prepare(store.db.get(), "SELECT e.id, e.text FROM live JOIN entries e ON e.id = live.id", select))
        return f;
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(select.get(), 0);
        text = column_text(select.get(), 1);
    } else if (rc != SQLITE_DONE) {
        return sqlite_failure(store.db.get(), "reading the live entry");
    }
    return std::nullopt;
}

}  // namespace fenceloom
