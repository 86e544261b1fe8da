// Installing rulesets through the supervisor, one at a time, each waiting
// for confirmation: an apply that is not confirmed within the window is
// undone by installing the ruleset that was live before it, through the
// same path. Every outcome goes into the history; a rollback that fails is
// recorded with its error, never hidden.
#pragma once

#include "fenceloom_client.h"

#include "fd.h"
#include "ruleset_store.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

struct Applier {
    fenceloom::Channel channel;
    Fd candidate;  // created by root; written through this descriptor only
    std::string live_path;
    int confirm_seconds = 60;
    // Held across each install: one request on the channel at a time, and
    // one apply, confirmation or rollback at a time.
    std::mutex lock;
    std::condition_variable wake_timer;
    bool stopping = false;
    std::atomic<bool> supervisor_gone = false;
    // Held briefly, inside `lock` when both are needed, so that reading the
    // history does not wait for an install.
    std::mutex store_lock;
    RulesetStore store;
};

enum class ApplyStatus {
    installed,  // live and waiting for confirmation: `pending`
    refused,    // the supervisor answered `output`, not "OK"
    busy,       // another apply waits for confirmation: `pending`
    supervisor_gone,
    failed,  // a local step failed: `error`
};

struct ApplyResult {
    ApplyStatus status = ApplyStatus::failed;
    Pending pending;
    std::string output;
    std::string error;
};

// Installs `text` for `user`; `restored_from` names the history entry it
// came from.
ApplyResult apply_ruleset(Applier& applier, const std::string& user, const std::string& text,
                          std::optional<long long> restored_from);

// True when `id` was the pending apply and is now confirmed.
bool confirm_apply(Applier& applier, const std::string& user, long long id);

// Rolls back an apply left pending by an earlier run.
void roll_back_leftover(Applier& applier);

// Runs until stop_timer: rolls back each apply when its window closes.
void run_rollback_timer(Applier& applier);

// Waits for an install in hand to finish and keeps any other from starting;
// the lock it returns is held until the process ends.
std::unique_lock<std::mutex> stop_applying(Applier& applier);

std::optional<Pending> pending_apply(Applier& applier);

// The live ruleset file as it is now.
Failure read_live_ruleset(const Applier& applier, std::string& text);
