// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's side of the kernel's listing: asking the root listing
// step for a fresh one (a byte written to a request file that root made and
// opened for us before the drop), and what the listing is compared with to
// tell whether someone changed the kernel's ruleset since the last install.
#pragma once

#include "failure.h"
#include "fd.h"
#include "kernel_listing.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fenceloom {

inline constexpr std::string_view kernel_request_name = "kernel-request";
// A listing older than this is asked for again, and no more often.
inline constexpr std::chrono::seconds listing_fresh_for{5};

struct KernelWatch {
    std::string listing_path;
    Fd request;  // write-only; -1 where the folder has none
    std::mutex lock;
    std::chrono::steady_clock::time_point last_asked;
    long long installed_ns = 0;  // the last install, Unix nanoseconds; 0 before the first since start
    // The structure of the first listing taken after that install.
    std::optional<std::string> baseline;
};

// As root, before the drop: the request file in the folder of the
// candidate file, which only root may write (root's, 0600), opened for
// writing; the listing is expected in the same folder.
Failure open_kernel_watch(const std::string& candidate_path, KernelWatch& watch);

// Asks for a listing; `installed` says an install was just answered, which
// always asks, and starts a new comparison. Otherwise it asks at most once
// per listing_fresh_for.
void ask_for_listing(KernelWatch& watch, bool installed);

// The current listing, and whether the kernel's structure changed since
// the first listing after the last install: nothing when that cannot be
// told (no install since start, or no listing after it yet). Asks for a
// fresh listing when this one is stale.
struct WatchedListing {
    KernelListing listing;
    std::optional<bool> changed;
};
WatchedListing watched_listing(KernelWatch& watch);

}  // namespace fenceloom
