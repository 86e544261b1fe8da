// SPDX-License-Identifier: GPL-3.0-or-later
#include "key_page.h"

#include "failure.h"
#include "fatal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace fenceloom {

namespace {

// The key lives for the whole run, so it is kept where neither a core dump
// nor the swap area can carry a copy away. Locking is best effort: without
// CAP_IPC_LOCK it counts against RLIMIT_MEMLOCK, which a service manager may
// set to nothing, and a supervisor that will not start is worse than a key
// that may reach swap, which only root can read and which is worthless once
// the run ends.
ChannelKeys& map_key_page()
{
    static_assert(sizeof(ChannelKeys) <= 4096, "the key material fits on the smallest page");
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* at = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        fatal_stop(step_failed, "mapping the key page: " + describe_errno(errno));
    if (madvise(at, page, MADV_DONTDUMP) != 0)
        fatal_stop(step_failed, "keeping the key page out of core dumps: " + describe_errno(errno));
    (void)mlock(at, page);
    return *new (at) ChannelKeys;
}

void draw_random(KeyBytes& bytes)
{
    if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) <= 0)
        fatal_stop(step_failed, "RAND_priv_bytes: " + describe_openssl_errors());
}

}  // namespace

ChannelKeys& draw_channel_keys()
{
    // Error strings make the queue readable in diagnostics; no exit handler,
    // because the process ends by _exit or a plain return and owes OpenSSL
    // no clean-up.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        fatal_stop(step_failed, "OPENSSL_init_ssl: " + describe_openssl_errors());
    ChannelKeys& keys = map_key_page();
    draw_random(keys.key);
    draw_random(keys.iv);
    write_key_line(keys.key, keys.key_line);
    write_key_line(keys.iv, keys.iv_line);
    return keys;
}

void wipe_channel_keys(ChannelKeys& keys)
{
    OPENSSL_cleanse(keys.key.data(), keys.key.size());
    OPENSSL_cleanse(keys.iv.data(), keys.iv.size());
    OPENSSL_cleanse(keys.key_line.data(), keys.key_line.size());
    OPENSSL_cleanse(keys.iv_line.data(), keys.iv_line.size());
}

}  // namespace fenceloom
