// SPDX-License-Identifier: GPL-3.0-or-later
#include "apply.h"

#include "atomic_file.h"
#include "file_crypto.h"
#include "include_policy.h"
#include "journal.h"
#include "nft_errors.h"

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

// Where the applier stands, and which request each phase admits: one
// table, so that no request decides on its own which states it may run in.
enum class Phase { idle, pending, stopping, supervisor_gone };
enum class Asked { apply, confirm, roll_back };
enum class Admitted {
    yes,
    busy,             // another apply waits for confirmation
    nothing_pending,  // nothing to confirm or roll back
    supervisor_gone,  // nothing can be installed any more
    ended,            // the service is stopping: no more requests of this kind
};

// clang-format off
constexpr Admitted admitted[4][3] = {
    //                    apply                        confirm                     roll_back
    /* idle */            {Admitted::yes,              Admitted::nothing_pending,  Admitted::nothing_pending},
    /* pending */         {Admitted::busy,             Admitted::yes,              Admitted::yes},
    // A stopping applier holds its lock until the process ends: these are
    // what a request would be told that came in before the end.
    /* stopping */        {Admitted::supervisor_gone,  Admitted::nothing_pending,  Admitted::ended},
    // An apply the supervisor may have installed can still be confirmed;
    // its rollback waits for the next start.
    /* supervisor_gone */ {Admitted::supervisor_gone,  Admitted::yes,              Admitted::supervisor_gone},
};
// clang-format on

// Called with `lock` held.
Phase phase_of(Applier& applier, const std::optional<Pending>& pending)
{
    if (applier.stopping)
        return Phase::stopping;
    if (applier.supervisor_gone)
        return Phase::supervisor_gone;
    return pending ? Phase::pending : Phase::idle;
}

Admitted admits(Applier& applier, const std::optional<Pending>& pending, Asked asked)
{
    return admitted[static_cast<int>(phase_of(applier, pending))][static_cast<int>(asked)];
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
        finish_apply(applier.records, pending.id, Outcome::rolled_back, "", "", true);
        log_info(name + "; rolled back");
    } else {
        const std::string shown = shown_output(applier, reply);
        finish_apply(applier.records, pending.id, Outcome::rollback_failed, shown, "", false);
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
        entry.outcome = Outcome::rolled_back;
    } else {
        entry.outcome = Outcome::rollback_failed;
        entry.error = shown_output(applier, reply);
    }
    if (Failure f = record_put_back(applier.records, entry, previous))
        log_warning("recording the put-back after apply " + std::to_string(id) + " failed: " + *f);
    const std::string line =
        "apply " + std::to_string(id) + " left the live file changed; previous ruleset installed again: ";
    if (back)
        log_warning(line + "OK");
    else
        log_error(line + "FAILED: " + first_line(entry.error));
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

Failure read_live_ruleset(const Applier& applier, std::string& text)
{
    if (const FileRead read = read_small_file(applier.live_path, live_file_limit, text);
        read.state != FileState::read)
        return "reading the live ruleset " + applier.live_path + ": " + read.why;
    return std::nullopt;
}

ApplyResult apply_ruleset(Applier& applier, const ApplyRequest& request)
{
    ApplyResult result;
    std::lock_guard hold(applier.lock);
    const std::optional<Pending> waiting = pending_apply(applier.records);
    switch (admits(applier, waiting, Asked::apply)) {
    case Admitted::yes:
        break;
    case Admitted::busy:
        result.status = ApplyStatus::busy;
        result.pending = *waiting;
        return result;
    case Admitted::nothing_pending:
    case Admitted::supervisor_gone:
    case Admitted::ended:
        result.status = ApplyStatus::supervisor_gone;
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
    if (Failure f = begin_apply(applier.records, entry, request.text, pending,
                                [] { pause_for_test("pending-written"); })) {
        log_warning("apply by " + user + " cannot be recorded, so it is not installed: " + *f);
        result.status = ApplyStatus::not_recorded;
        result.error = *f;
        return result;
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
        finish_apply(applier.records, id, Outcome::refused, response, "", true);
        result.error = response;
        log_warning("apply " + std::to_string(id) + " by " + user + " not installed: " + response);
        return result;
    }
    if (response != "OK") {
        result.output = shown_output(applier, response);
        finish_apply(applier.records, id, Outcome::refused, first_line(result.output), result.output, true);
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
    count_installed(applier.records);
    result.status = ApplyStatus::installed;
    result.pending = pending;
    return result;
}

ConfirmStatus confirm_apply(Applier& applier, const std::string& user, long long id)
{
    std::lock_guard hold(applier.lock);
    if (admits(applier, pending_apply(applier.records), Asked::confirm) != Admitted::yes)
        return ConfirmStatus::not_pending;
    // Unrecorded, a confirmation would be undone by the next start: the
    // apply stays pending and is rolled back at its deadline instead.
    const ConfirmStatus status =
        confirm_pending(applier.records, id, [] { pause_for_test("confirmation-recorded"); });
    if (status != ConfirmStatus::confirmed)
        return status;
    log_info("apply " + std::to_string(id) + " confirmed by " + user);
    applier.wake_timer.notify_all();
    return status;
}

void roll_back_leftover(Applier& applier)
{
    std::lock_guard hold(applier.lock);
    const std::optional<Pending> pending = pending_apply(applier.records);
    if (admits(applier, pending, Asked::roll_back) != Admitted::yes)
        return;
    // Its rollback may have gone live already without being recorded (a
    // full state disk), and the live file been edited since: installing the
    // previous ruleset again would undo that edit, at every start. Or a
    // crash came before its install.
    if (!candidate_is_live(applier, *pending)) {
        finish_apply(applier.records, pending->id, Outcome::rolled_back,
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
    for (;;) {
        const std::optional<Pending> pending = pending_apply(applier.records);
        const Admitted now = admits(applier, pending, Asked::roll_back);
        if (now == Admitted::ended)
            return;
        if (now != Admitted::yes) {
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
    const std::optional<Pending> pending = pending_apply(applier.records);
    // Judged in the phase the stop found, before it becomes the stopping
    // one: nothing else can run between the two while `lock` is held.
    if (roll_back_pending && admits(applier, pending, Asked::roll_back) == Admitted::yes) {
        roll_back(applier, *pending, "was still unconfirmed when the service stopped");
        stopped.rolled_back = true;
    }
    applier.stopping = true;
    applier.wake_timer.notify_all();
    return stopped;
}

}  // namespace fenceloom
