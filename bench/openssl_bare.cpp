// SPDX-License-Identifier: GPL-3.0-or-later
// The least any supervisor of this kind must do at start: initialise OpenSSL
// the same way and draw a 32-byte key and a 32-byte IV value from the private
// generator. Prints how long that took from exec and the peak memory it cost.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>

#include "bench_clock.h"

int main()
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        std::fprintf(stderr, "OPENSSL_init_ssl failed\n");
        return 1;
    }
    unsigned char key[32];
    unsigned char iv[32];
    if (RAND_priv_bytes(key, sizeof key) <= 0 || RAND_priv_bytes(iv, sizeof iv) <= 0) {
        std::fprintf(stderr, "RAND_priv_bytes failed\n");
        return 1;
    }
    long long exec_to_key_ns = ns_since_exec();
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    std::printf("exec_to_key_ns=%lld\npeak_rss_kib=%ld\n", exec_to_key_ns, peak_rss_kib(getpid()));
    return 0;
}
