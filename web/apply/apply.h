// SPDX-License-Identifier: GPL-3.0-or-later
// Installing rulesets through the supervisor, one at a time, each waiting
// for confirmation: an apply that is not confirmed within the window is
// undone by installing the ruleset that was live before it, through the
// same path.
//
// The promise holds under faults. An apply is recorded (history entry,
// text and pending record in one transaction, and the pending file) before
// the supervisor is asked to install it, with one sync, the pending
// file's; when that cannot be written it is refused and nothing is
// installed. A start rolls back a leftover apply only while the live file
// still holds it. Once installed, the rollback happens
// at the deadline whether or not anything can still be written, and never
// twice: the pending apply in memory decides, the files follow.
#pragma once

#include "fenceloom_client.h"

#include "apply_records.h"
#include "fd.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fenceloom {

struct Applier {
    fenceloom::Channel channel;
    Fd candidate;  // created by root; written through this descriptor only
    std::string candidate_path;
    std::string live_path;
    std::vector<std::string> include_dirs;
    int confirm_seconds = 60;
    // Held across each install: one request on the channel at a time, and
    // one apply, confirmation or rollback at a time.
    std::mutex lock;
    std::condition_variable wake_timer;
    bool stopping = false;
    std::atomic<bool> supervisor_gone = false;
    // Taken inside `lock` when both are needed.
    ApplyRecords records;
    // Called after each install the supervisor answered, inside `lock`.
    std::function<void()> installed;
};

struct ApplyRequest {
    std::string user;
    std::optional<std::string> token_label;
    std::string text;
    std::string comment;
    std::optional<long long> restored_from;
};

enum class ApplyStatus {
    installed,        // live and waiting for confirmation: `pending`
    refused,          // the supervisor answered `output`, not "OK"
    include_refused,  // an include outside the policy: `error`
    busy,             // another apply waits for confirmation: `pending`
    not_recorded,     // the apply could not be recorded; nothing installed: `error`
    supervisor_gone,
    failed,  // a local step failed: `error`
};

struct ApplyResult {
    ApplyStatus status = ApplyStatus::failed;
    Pending pending;
    std::string output;  // capped, quoting the candidate's own lines only
    std::string error;
};

ApplyResult apply_ruleset(Applier& applier, const ApplyRequest& request);

ConfirmStatus confirm_apply(Applier& applier, const std::string& user, long long id);

// Rolls back an apply left pending by an earlier run.
void roll_back_leftover(Applier& applier);

// Runs until stop_applying: rolls back each apply when its window closes.
void run_rollback_timer(Applier& applier);

// Waits for an install in hand to finish, rolls back the pending apply when
// `roll_back_pending` (the service is stopping, the supervisor still
// there), and keeps any other install from starting; `hold` is kept until
// the process ends.
struct Stopped {
    std::unique_lock<std::mutex> hold;
    bool rolled_back = false;  // a rollback was the last request sent
};
Stopped stop_applying(Applier& applier, bool roll_back_pending);

// The live ruleset file as it is now.
Failure read_live_ruleset(const Applier& applier, std::string& text);

}  // namespace fenceloom
