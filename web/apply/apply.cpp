// SPDX-License-Identifier: GPL-3.0-or-later
#include "apply.h"

#include "atomic_file.h"
#include "file_crypto.h"
#include "include_policy.h"
#include "journal.h"
#include "nft_errors.h"
#include "state_layout.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace fenceloom {

namespace {

// Far above any ruleset a person edits; the live file is read whole.
constexpr std::size_t live_file_limit = 256 * 1024 * 1024;

// Written over the old text and then cut to length: emptying the file first
// would free its blocks only for the write to take them again, which costs
// more than the write itself on every apply.
Failure write_candidate(int fd, const std::string& text)
{
    if (Failure f = write_from_start(fd, text))
        return "writing the candidate file: " + *f;
    if (ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        return "cutting the candidate file to length: " + describe_errno(errno);
    return std::nullopt;
}

// The crash tests stop the process here, at the point named by
// FENCELOOM_WEB_STOP_AT, and kill it; unset, nothing happens.
void pause_for_test(const char* point)
{
    static const char* const stop_at = std::getenv("FENCELOOM_WEB_STOP_AT");
    if (stop_at && std::strcmp(stop_at, point) == 0)
        raise(SIGSTOP);
}

enum class Sent { answered, not_written, supervisor_gone };

// Writes `text` to the candidate and asks the supervisor to install it;
// `reply` is the supervisor's answer, or what went wrong. Called with
// `lock` held.
Sent install(Applier& applier, const std::string& text, std::string& reply)
{
    if (applier.supervisor_gone) {
        reply = "the supervisor is not running";
        return Sent::supervisor_gone;
    }
    if (Failure f = write_candidate(applier.candidate.get(), text)) {
        reply = *f;
        return Sent::not_written;
    }
    if (fenceloom::Failure f = fenceloom::request_install(applier.channel, reply)) {
        applier.supervisor_gone = true;
        reply = "the channel to the supervisor failed: " + *f;
        log_error(reply);
        return Sent::supervisor_gone;
    }
    if (applier.installed)
        applier.installed();
    return Sent::answered;
}

// nft's answer spans lines (the message, the source line, the marks); the
// log gets its first line, the history keeps it whole.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// What the supervisor answered, as it may be shown and stored.
std::string shown_output(const Applier& applier, const std::string& reply)
{
    return capped(quote_candidate_only(reply, applier.candidate_path));
}

// Ends the pending apply `id`: in memory first, so that nothing installs
// it or its rollback again whatever the files say, then in the database
// and the pending file. A write that fails is logged; the next start
// settles it from what was written.
void finish_pending(Applier& applier, long long id, const char* outcome, const std::string& error,
                    const std::string& output, bool replaced_is_live)
{
    std::lock_guard hold(applier.store_lock);
    applier.pending.reset();
    count_outcome(applier.outcomes, outcome);
    Failure closed = close_apply(applier.store, id, outcome, error, output, replaced_is_live);
    if (closed)
        log_warning("recording the outcome of apply " + std::to_string(id) + " failed: " + *closed);
    if (Failure f = clear_pending(applier.pending_file, closed.has_value()))
        log_warning("clearing the pending file after apply " + std::to_string(id) + " failed: " + *f);
}

// Installs the ruleset that was live before the pending apply and records
// how that went. Called with `lock` held. When the supervisor has gone the
// apply stays pending, and the next start rolls it back.
void roll_back(Applier& applier, const Pending& pending, const char* why)
{
    std::string reply;
    const std::string name = "apply " + std::to_string(pending.id) + " " + why;
    const Sent sent = install(applier, pending.previous, reply);
    if (sent == Sent::supervisor_gone) {
        log_error(name + "; cannot roll back: " + reply);
        return;
    }
    if (sent == Sent::answered && reply == "OK") {
        finish_pending(applier, pending.id, outcome::rolled_back, "", "", true);
        log_info(name + "; rolled back");
    } else {
        const std::string shown = shown_output(applier, reply);
        finish_pending(applier, pending.id, outcome::rollback_failed, shown, "", false);
        log_error(name + "; ROLLBACK FAILED: " + first_line(shown));
    }
}

// After a refused install: when the copy or the reload step failed, the
// live file may no longer hold the previous ruleset, and it goes back.
void restore_after_refusal(Applier& applier, const ApplyRequest& request, long long id,
                           const std::string& previous)
{
    std::string live;
    if (Failure f = read_live_ruleset(applier, live)) {
        log_warning("after refused apply " + std::to_string(id) + ": " + *f);
        return;
    }
    if (live == previous)
        return;
    std::string reply;
    const Sent sent = install(applier, previous, reply);
    if (sent == Sent::supervisor_gone)
        return;
    HistoryEntry entry;
    entry.user = request.user;
    entry.token_label = request.token_label;
    entry.comment = "the ruleset live before apply " + std::to_string(id) + ", put back after it failed";
    const bool back = sent == Sent::answered && reply == "OK";
    if (back) {
        entry.outcome = outcome::rolled_back;
    } else {
        entry.outcome = outcome::rollback_failed;
        entry.error = shown_output(applier, reply);
    }
    count_outcome(applier.outcomes, entry.outcome);
    {
        std::lock_guard hold(applier.store_lock);
        if (Failure f = add_entry(applier.store, entry, previous))
            log_warning("recording the put-back after apply " + std::to_string(id) + " failed: " + *f);
    }
    const std::string line =
        "apply " + std::to_string(id) + " left the live file changed; previous ruleset installed again: ";
    if (back)
        log_warning(line + "OK");
    else
        log_error(line + "FAILED: " + first_line(entry.error));
}

// The pending apply an earlier run left, once the file and the database
// have been heard.
std::optional<Pending> leftover(Applier& applier, const PendingRead& file)
{
    std::optional<Pending> recorded;
    if (Failure f = stored_pending(applier.store, recorded))
        log_error("reading the pending apply from the database: " + *f);
    if (file.state == PendingState::unknown)
        return recorded;
    if (file.state == PendingState::none)
        // The file is cleared only after the database, so a record there
        // is the newer word; rolling back is the safe reading of it.
        return recorded;
    // The database closes an apply before the file is cleared: a crash in
    // between leaves a closed entry behind a waiting file.
    HistoryEntry entry;
    bool found = false;
    if (!recorded && !find_entry(applier.store, file.pending.id, entry, nullptr, found) && found &&
        entry.outcome != outcome::installed)
        return std::nullopt;
    return file.pending;
}

// Names the ruleset `pending` installed by its digest where its record
// does not: the history keeps the text of every apply still pending. Only
// a database that names the same apply pending is asked, as one begun anew
// may have given its id to another.
void learn_candidate(Applier& applier, Pending& pending)
{
    std::optional<Pending> recorded;
    if (!pending.candidate_sha256.empty() || stored_pending(applier.store, recorded) || !recorded ||
        recorded->id != pending.id)
        return;
    HistoryEntry entry;
    std::string text;
    bool found = false;
    if (!find_entry(applier.store, pending.id, entry, &text, found) && found && !text.empty())
        pending.candidate_sha256 = ruleset_sha256(text);
}

// Whether the live file still holds the ruleset `pending` installed; when
// the record or the file cannot say, it is taken to, and a rollback is the
// safe course.
bool candidate_is_live(const Applier& applier, const Pending& pending)
{
    if (pending.candidate_sha256.empty())
        return true;
    std::string live;
    if (Failure f = read_live_ruleset(applier, live)) {
        log_warning("apply " + std::to_string(pending.id) + " is rolled back unchecked: " + *f);
        return true;
    }
    return ruleset_sha256(live) == pending.candidate_sha256;
}

}  // namespace

Failure open_applier_state(Applier& applier, const std::string& dir, std::size_t history_keep)
{
    const std::string pending_path = dir + "/" + std::string(pending_file_name);
    // Read before the database is opened, so that nothing the database
    // does can stand between a pending apply and its rollback.
    const PendingRead file = read_pending_file(pending_path);
    if (file.state == PendingState::unknown && !file.missing)
        log_warning("the pending file cannot say whether an apply waits (" + file.why +
                    "); the database is asked instead");
    if (Failure f = open_pending_file(pending_path, applier.pending_file))
        log_warning("applies cannot be recorded: " + *f);
    if (Failure f = open_state(dir, history_keep, applier.store))
        return f;
    std::lock_guard hold(applier.store_lock);
    applier.pending = leftover(applier, file);
    if (applier.pending) {
        learn_candidate(applier, *applier.pending);
        const long long left = applier.pending->confirm_by - static_cast<long long>(std::time(nullptr));
        applier.pending->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(left);
    }
    Failure f = applier.pending ? write_pending(applier.pending_file, *applier.pending)
                                : clear_pending(applier.pending_file);
    if (f)
        log_warning("rewriting the pending file: " + *f);
    return std::nullopt;
}

Failure read_live_ruleset(const Applier& applier, std::string& text)
{
    if (Failure f = read_small_file(applier.live_path, live_file_limit, text))
        return "reading the live ruleset " + applier.live_path + ": " + *f;
    return std::nullopt;
}

std::optional<Pending> pending_apply(Applier& applier)
{
    std::lock_guard hold(applier.store_lock);
    return applier.pending;
}

ApplyResult apply_ruleset(Applier& applier, const ApplyRequest& request)
{
    ApplyResult result;
    std::lock_guard hold(applier.lock);
    if (applier.supervisor_gone || applier.stopping) {
        result.status = ApplyStatus::supervisor_gone;
        return result;
    }
    if (std::optional<Pending> pending = pending_apply(applier)) {
        result.status = ApplyStatus::busy;
        result.pending = *pending;
        return result;
    }
    const std::string& user = request.user;
    if (Failure refusal = check_includes(request.text, applier.include_dirs)) {
        log_warning("apply by " + user + " refused by the include policy: " + *refusal);
        result.status = ApplyStatus::include_refused;
        result.error = *refusal;
        return result;
    }
    Pending pending;
    pending.user = user;
    if (Failure f = read_live_ruleset(applier, pending.previous)) {
        result.error = *f;
        log_warning("apply by " + user + " not started: " + *f);
        return result;
    }
    pending.confirm_by = static_cast<long long>(std::time(nullptr)) + applier.confirm_seconds;
    pending.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(applier.confirm_seconds);
    pending.candidate_sha256 = ruleset_sha256(request.text);
    HistoryEntry entry;
    entry.user = user;
    entry.token_label = request.token_label;
    entry.comment = request.comment;
    entry.restored_from = request.restored_from;
    {
        std::lock_guard store_hold(applier.store_lock);
        // The one synced write before the install: the history's commit
        // that follows it is not synced.
        Failure f = record_apply(applier.store, entry, request.text, pending, [&] {
            Failure written = write_pending(applier.pending_file, pending);
            if (!written)
                pause_for_test("pending-written");
            return written;
        });
        if (f) {
            log_warning("apply by " + user + " cannot be recorded, so it is not installed: " + *f);
            if (Failure cleared = clear_pending(applier.pending_file))
                log_warning("clearing the pending file: " + *cleared);
            result.status = ApplyStatus::not_recorded;
            result.error = *f;
            return result;
        }
        applier.pending = pending;
    }
    pause_for_test("recorded");
    const long long id = pending.id;
    const std::string restored =
        request.restored_from ? " (restoring " + std::to_string(*request.restored_from) + ")" : "";
    std::string response;
    const Sent sent = install(applier, request.text, response);
    if (sent == Sent::supervisor_gone) {
        // Perhaps installed: it stays pending for the next start to roll back.
        result.status = ApplyStatus::supervisor_gone;
        return result;
    }
    if (sent == Sent::not_written) {
        finish_pending(applier, id, outcome::refused, response, "", true);
        result.error = response;
        log_warning("apply " + std::to_string(id) + " by " + user + " not installed: " + response);
        return result;
    }
    if (response != "OK") {
        result.output = shown_output(applier, response);
        finish_pending(applier, id, outcome::refused, first_line(result.output), result.output, true);
        log_warning("apply " + std::to_string(id) + " by " + user + restored +
                    " refused: " + first_line(result.output));
        result.status = ApplyStatus::refused;
        restore_after_refusal(applier, request, id, pending.previous);
        return result;
    }
    pause_for_test("installed");
    log_info("apply " + std::to_string(id) + " by " + user + restored + " installed; waiting " +
             std::to_string(applier.confirm_seconds) + " s for confirmation");
    applier.wake_timer.notify_all();
    count_outcome(applier.outcomes, outcome::installed);
    result.status = ApplyStatus::installed;
    result.pending = pending;
    return result;
}

ConfirmStatus confirm_apply(Applier& applier, const std::string& user, long long id)
{
    std::lock_guard hold(applier.lock);
    std::lock_guard store_hold(applier.store_lock);
    if (!applier.pending || applier.pending->id != id)
        return ConfirmStatus::not_pending;
    // Unrecorded, a confirmation would be undone by the next start: the
    // apply stays pending and is rolled back at its deadline instead.
    if (Failure f = close_apply(applier.store, id, outcome::confirmed, "", "", false)) {
        log_warning("confirming apply " + std::to_string(id) + " cannot be recorded: " + *f);
        return ConfirmStatus::not_recorded;
    }
    pause_for_test("confirmation-recorded");
    applier.pending.reset();
    count_outcome(applier.outcomes, outcome::confirmed);
    if (Failure f = clear_pending(applier.pending_file, false))
        log_warning("clearing the pending file after confirming apply " + std::to_string(id) + ": " + *f);
    log_info("apply " + std::to_string(id) + " confirmed by " + user);
    applier.wake_timer.notify_all();
    return ConfirmStatus::confirmed;
}

void roll_back_leftover(Applier& applier)
{
    std::lock_guard hold(applier.lock);
    const std::optional<Pending> pending = pending_apply(applier);
    if (!pending)
        return;
    // Its rollback may have gone live already without being recorded (a
    // full state disk), and the live file been edited since: installing the
    // previous ruleset again would undo that edit, at every start. Or a
    // crash came before its install.
    if (!candidate_is_live(applier, *pending)) {
        finish_pending(applier, pending->id, outcome::rolled_back,
                       "the live file did not hold this ruleset at start; nothing was installed", "", true);
        log_warning("apply " + std::to_string(pending->id) +
                    " was still unconfirmed at start, but the live file does not hold it; recorded as "
                    "rolled back, nothing installed");
        return;
    }
    roll_back(applier, *pending, "was still unconfirmed at start");
}

void run_rollback_timer(Applier& applier)
{
    std::unique_lock hold(applier.lock);
    while (!applier.stopping) {
        const std::optional<Pending> pending = pending_apply(applier);
        if (!pending || applier.supervisor_gone) {
            applier.wake_timer.wait(hold);
            continue;
        }
        if (std::chrono::steady_clock::now() >= pending->deadline) {
            roll_back(applier, *pending, "was not confirmed in time");
            continue;
        }
        applier.wake_timer.wait_until(hold, pending->deadline);
    }
}

Stopped stop_applying(Applier& applier, bool roll_back_pending)
{
    Stopped stopped{std::unique_lock(applier.lock)};
    applier.stopping = true;
    applier.wake_timer.notify_all();
    if (roll_back_pending && !applier.supervisor_gone)
        if (std::optional<Pending> pending = pending_apply(applier)) {
            roll_back(applier, *pending, "was still unconfirmed when the service stopped");
            stopped.rolled_back = true;
        }
    return stopped;
}

}  // namespace fenceloom
