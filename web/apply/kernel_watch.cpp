// SPDX-License-Identifier: GPL-3.0-or-later
#include "kernel_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fenceloom {

namespace {

// Asks for fresh kernel listings by writing to a request file, and tells whether the ruleset's
// structure changed since the last install. open_kernel_watch must run first, because it fills in
// the listing path and the request descriptor that the other functions use. watched_listing reads
// the listing, asks again when it is stale or unusable, and compares it with a baseline that an
// install clears and the first later listing sets. The watch's lock guards the install time, the
// baseline and the time of the last request.
long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void write_request(KernelWatch& watch)
{
    watch.last_asked = std::chrono::steady_clock::now();
    // The path unit wakes on the write itself; what is written is never read.
    if (watch.request.get() >= 0)
        (void)!pwrite(watch.request.get(), "\n", 1, 0);
}

}  // namespace

Failure open_kernel_watch(const std::string& candidate_path, KernelWatch& watch)
{
    const std::size_t slash = candidate_path.rfind('/');
    // A slash at position 0 is kept, so "/x" gives "/" rather than an empty folder name.
    const std::string runtime_dir =
        slash == std::string::npos ? "." : candidate_path.substr(0, std::max<std::size_t>(slash, 1));
    watch.listing_path = runtime_dir + "/" + std::string(kernel_listing_name);
    const std::string path = runtime_dir + "/" + std::string(kernel_request_name);
    watch.request = Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (watch.request.get() < 0)
        return "creating the listing request file " + path + ": " + describe_errno(errno);
    struct stat seen {};
    // O_CREAT also opens a file that already exists, so its type and owner are checked on the open
    // descriptor.
    if (fstat(watch.request.get(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != geteuid())
        return "the listing request file " + path + " is not a regular file of this user's";
    // The mode passed to open counts only for a file it creates, and the umask can narrow it.
    if (fchmod(watch.request.get(), 0600) != 0)
        return "setting the mode of " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

void ask_for_listing(KernelWatch& watch, bool installed)
{
    std::lock_guard hold(watch.lock);
    if (installed) {
        watch.installed_ns = now_ns();
        watch.baseline.reset();
    } else if (std::chrono::steady_clock::now() - watch.last_asked < listing_fresh_for) {
        return;
    }
    write_request(watch);
}

WatchedListing watched_listing(KernelWatch& watch)
{
    WatchedListing out{read_listing(watch.listing_path), std::nullopt};
    const KernelListing& listing = out.listing;
    // Done before the lock is taken below: ask_for_listing locks the same mutex, which one thread
    // cannot lock twice.
    if (!listing.problem.empty() ||
        now_ns() - listing.taken_ns >= std::chrono::nanoseconds(listing_fresh_for).count())
        ask_for_listing(watch, false);
    if (!listing.problem.empty())
        return out;
    std::lock_guard hold(watch.lock);
    // A listing taken before the install shows the old ruleset and must not become the baseline.
    if (watch.installed_ns == 0 || listing.taken_ns < watch.installed_ns)
        return out;
    if (!watch.baseline)
        watch.baseline = listing.structure;
    out.changed = *watch.baseline != listing.structure;
    return out;
}

}  // namespace fenceloom
