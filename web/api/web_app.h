// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the handlers share: the settings, the sessions, the sign-in
// throttle, the applier and what the confirmation rule must remember.
#pragma once

#include "accounts.h"
#include "apply.h"
#include "client_log.h"
#include "kernel_watch.h"
#include "metrics.h"
#include "sessions.h"
#include "settings.h"
#include "throttle.h"
#include "web_settings.h"

#include <chrono>
#include <mutex>
#include <string>

namespace fenceloom {

// The apply whose answer was written last, and when: its confirmation
// counts only over a connection accepted after that.
struct LastInstall {
    std::mutex lock;
    long long id = 0;
    std::chrono::steady_clock::time_point answered;
};

// The key that signs device cookies, drawn at the first sign-in and kept
// only in memory: a restart makes every browser a new one.
struct DeviceKey {
    std::once_flag drawn;
    std::string key;
};

struct WebApp {
    Settings settings;
    WebSettings web;
    std::string host;  // the host's name, shown on the page beside the user
    AccountsCache accounts;
    Sessions sessions;
    Throttle throttle;
    ClientLog client_log;
    DeviceKey device_key;
    Applier applier;
    LastInstall last_install;
    SignInCounts sign_ins;
    KernelWatch kernel;
};

}  // namespace fenceloom
