/*
 * Puts a new ruleset live through the supervisor and takes it back unless someone confirms it
 * within the window. An apply saves the live text, writes the new text to the candidate file,
 * sends an install request, then records a history entry and a pending apply. From there either a
 * confirmation ends the wait, or the timer loop installs the saved text by the same route. `lock`
 * serialises these operations and is held across installs; `store_lock` guards the history and
 * pending record, and is taken inside it.
 */
#include "apply.h"

#include "atomic_file.h"
#include "journal.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

// Far above any ruleset a person edits; the live file is read whole.
constexpr std::size_t live_file_limit = 256 * 1024 * 1024;

// Replaces the whole content through the open descriptor. Empty text skips the loop and leaves an
// empty file, which counts as success.
Failure write_candidate(int fd, const std::string& text)
{
    if (ftruncate(fd, 0) != 0)
        return "emptying the candidate file: " + describe_errno(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may be short, so each pass resumes at `done`: if 4 of 10 bytes went out, the
        // next call writes 6 bytes at offset 4. The explicit offset makes the descriptor's own
        // file position irrelevant.
        const ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in for it; treating it as progress would loop
        // forever.
        if (wrote <= 0)
            return "writing the candidate file: " + describe_errno(wrote < 0 ? errno : EIO);
        done += static_cast<std::size_t>(wrote);
    }
    return std::nullopt;
}

// `answered` means only that a reply came back: the install succeeded if that reply is exactly
// "OK", which callers must test themselves.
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
        // Nothing here resets this flag, so one channel failure ends all later installs; they
        // return at the check above without touching the candidate file.
        applier.supervisor_gone = true;
        reply = "the channel to the supervisor failed: " + *f;
        journal(reply);
        return Sent::supervisor_gone;
    }
    return Sent::answered;
}

// nft's answer spans lines (the message, the source line, the marks); the
// log gets its first line, the history keeps it whole.
std::string first_line(const std::string& text)
{
    // Without a newline, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

// A failed save is logged and the caller carries on, so the state in memory can be ahead of the
// state on disk.
void save_or_report(const Failure& failure)
{
    if (failure)
        journal("saving the state failed: " + *failure);
}

// Sets the outcome of entry `id` and saves the history.
void record_outcome(Applier& applier, long long id, const char* outcome, const std::string& error)
{
    std::lock_guard hold(applier.store_lock);
    if (HistoryEntry* entry = find_entry(applier.store, id)) {
        entry->outcome = outcome;
        entry->error = error;
        save_or_report(save_history(applier.store));
    }
}

// `entry` is a copy, so the id is passed back as the return value and the caller's own entry is
// not updated.
long long add_to_history(Applier& applier, HistoryEntry entry, const std::string& text)
{
    std::lock_guard hold(applier.store_lock);
    save_or_report(add_entry(applier.store, entry, text));
    return entry.id;
}

void clear_pending(Applier& applier)
{
    std::lock_guard hold(applier.store_lock);
    save_or_report(set_pending(applier.store, std::nullopt));
}

// Installs the ruleset that was live before the pending apply and records
// how that went. Called with `lock` held. When the supervisor has gone the
// apply stays pending on disk, and the next start rolls it back.
void roll_back(Applier& applier, const Pending& pending, const char* why)
{
    std::string reply;
    const std::string name = "apply " + std::to_string(pending.id) + " " + why;
    const Sent sent = install(applier, pending.previous, reply);
    if (sent == Sent::supervisor_gone) {
        journal(name + "; cannot roll back: " + reply);
        return;
    }
    if (sent == Sent::answered && reply == "OK") {
        record_outcome(applier, pending.id, outcome::rolled_back, "");
        journal(name + "; rolled back");
    } else {
        record_outcome(applier, pending.id, outcome::rollback_failed, reply);
        journal(name + "; ROLLBACK FAILED: " + first_line(reply));
    }
    // Reached after a failed rollback too: the failure is recorded once and not retried, and new
    // applies are no longer answered with busy.
    clear_pending(applier);
}

// After a refused install: when the copy or the reload step failed, the
// live file may no longer hold the previous ruleset, and it goes back.
void restore_after_refusal(Applier& applier, const std::string& user, long long id,
                           const std::string& previous)
{
    std::string live;
    if (Failure f = read_live_ruleset(applier, live)) {
        journal("after refused apply " + std::to_string(id) + ": " + *f);
        return;
    }
    // An unchanged live file needs no second install and gets no history entry.
    if (live == previous)
        return;
    std::string reply;
    const Sent sent = install(applier, previous, reply);
    if (sent == Sent::supervisor_gone)
        return;
    HistoryEntry entry;
    entry.user = user;
    const bool back = sent == Sent::answered && reply == "OK";
    if (back) {
        entry.outcome = outcome::rolled_back;
    } else {
        entry.outcome = outcome::rollback_failed;
        entry.error = reply;
    }
    const long long restored = add_to_history(applier, entry, previous);
    journal("apply " + std::to_string(id) +
            " left the live file changed; previous ruleset installed again as " + std::to_string(restored) +
            ": " + (back ? "OK" : "FAILED: " + first_line(reply)));
}

}  // namespace

Failure read_live_ruleset(const Applier& applier, std::string& text)
{
    if (Failure f = read_small_file(applier.live_path, live_file_limit, text))
        return "reading the live ruleset " + applier.live_path + ": " + *f;
    return std::nullopt;
}

// Returns a copy, so the caller can use it after `store_lock` is released. That mutex is not
// recursive: never call this while holding it.
std::optional<Pending> pending_apply(Applier& applier)
{
    std::lock_guard hold(applier.store_lock);
    return applier.store.pending;
}

// `result.status` starts as failed, so the early returns that set only `error` report a local
// failure.
ApplyResult apply_ruleset(Applier& applier, const std::string& user, const std::string& text,
                          std::optional<long long> restored_from)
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
    // Must be read before the install, which replaces the live file; this text is what a rollback
    // puts back.
    std::string previous;
    if (Failure f = read_live_ruleset(applier, previous)) {
        result.error = *f;
        journal("apply by " + user + " not started: " + *f);
        return result;
    }
    std::string response;
    const Sent sent = install(applier, text, response);
    if (sent == Sent::supervisor_gone) {
        result.status = ApplyStatus::supervisor_gone;
        return result;
    }
    if (sent == Sent::not_written) {
        result.error = response;
        journal("apply by " + user + " not started: " + response);
        return result;
    }
    HistoryEntry entry;
    entry.user = user;
    entry.restored_from = restored_from;
    const std::string restored = restored_from ? " (restoring " + std::to_string(*restored_from) + ")" : "";
    if (response != "OK") {
        entry.outcome = outcome::refused;
        entry.error = response;
        const long long id = add_to_history(applier, entry, text);
        journal("apply " + std::to_string(id) + " by " + user + restored +
                " refused: " + first_line(response));
        result.status = ApplyStatus::refused;
        result.output = response;
        restore_after_refusal(applier, user, id, previous);
        return result;
    }
    entry.outcome = outcome::installed;
    const long long id = add_to_history(applier, entry, text);
    // With a 60 second window, an apply recorded at time 1000 gets `confirm_by` 1060.
    const Pending pending{id, static_cast<long long>(std::time(nullptr)) + applier.confirm_seconds, previous};
    {
        std::lock_guard store_hold(applier.store_lock);
        save_or_report(set_pending(applier.store, pending));
    }
    journal("apply " + std::to_string(id) + " by " + user + restored + " installed; waiting " +
            std::to_string(applier.confirm_seconds) + " s for confirmation");
    // The timer may be in a wait without a deadline; waking it makes it pick up the new one.
    applier.wake_timer.notify_all();
    result.status = ApplyStatus::installed;
    result.pending = pending;
    return result;
}

bool confirm_apply(Applier& applier, const std::string& user, long long id)
{
    std::lock_guard hold(applier.lock);
    const std::optional<Pending> pending = pending_apply(applier);
    // The id must match: confirming 6 while 7 is pending returns false and leaves 7's window
    // running.
    if (!pending || pending->id != id)
        return false;
    record_outcome(applier, id, outcome::confirmed, "");
    clear_pending(applier);
    journal("apply " + std::to_string(id) + " confirmed by " + user);
    applier.wake_timer.notify_all();
    return true;
}

void roll_back_leftover(Applier& applier)
{
    std::lock_guard hold(applier.lock);
    if (std::optional<Pending> pending = pending_apply(applier))
        roll_back(applier, *pending, "was still unconfirmed at start");
}

// Both waits release `lock` while sleeping, which lets applies and confirmations in. Each wake-up
// reads the pending apply afresh, so a spurious one does no harm.
void run_rollback_timer(Applier& applier)
{
    std::unique_lock hold(applier.lock);
    while (!applier.stopping) {
        const std::optional<Pending> pending = pending_apply(applier);
        // Once the supervisor is gone no rollback can be installed, so an expired deadline must
        // not keep the loop spinning.
        if (!pending || applier.supervisor_gone) {
            applier.wake_timer.wait(hold);
            continue;
        }
        const auto deadline =
            std::chrono::system_clock::from_time_t(static_cast<std::time_t>(pending->confirm_by));
        if (std::chrono::system_clock::now() >= deadline) {
            roll_back(applier, *pending, "was not confirmed in time");
            // The rollback has either cleared the pending apply or found the supervisor gone, so
            // the next pass waits instead of repeating it.
            continue;
        }
        applier.wake_timer.wait_until(hold, deadline);
    }
}

// Ownership of `lock` moves to the caller. The notified timer cannot return from its wait until
// that lock is released, and then sees `stopping` and ends.
std::unique_lock<std::mutex> stop_applying(Applier& applier)
{
    std::unique_lock hold(applier.lock);
    applier.stopping = true;
    applier.wake_timer.notify_all();
    return hold;
}
