// SPDX-License-Identifier: GPL-3.0-or-later
#include "file_crypto.h"

#include "hex.h"
#include "journal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace fenceloom {

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash at position 0 would leave an empty string in the substr below, which names no
    // folder.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

Failure write_from_start(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite takes its offset from done and leaves the descriptor's own position alone, so the
        // write begins at byte 0 wherever earlier reads had stopped. After a short write of 3 out
        // of 10 bytes, the next call sends 7 at offset 3.
        const ssize_t wrote = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of nothing would repeat for ever; it can only mean the
        // device took no more.
        if (wrote <= 0)
            return describe_errno(wrote < 0 ? errno : EIO);
        done += static_cast<std::size_t>(wrote);
    }
    return std::nullopt;
}

std::string sha256(std::initializer_list<std::string_view> parts)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool done = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // done carries the first failure through, so later parts are skipped and the check below gives
    // up. Part boundaries are not hashed: "ab", "c" and "a", "bc" give the same digest.
    for (std::string_view part : parts)
        done = done && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!done || EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        give_up("SHA-256: " + describe_openssl_errors());
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Failure random_hex(std::size_t count, std::string& hex)
{
    Wiped<std::vector<unsigned char>> random;
    random.bytes.resize(count);
    if (RAND_bytes(random.bytes.data(), static_cast<int>(count)) != 1)
        return "RAND_bytes: " + describe_openssl_errors();
    // Assigned only after RAND_bytes succeeded, so a failure leaves hex as it was. Each byte takes
    // two characters: a count of 16 gives 32.
    hex = to_hex(std::string_view(reinterpret_cast<const char*>(random.bytes.data()), count));
    return std::nullopt;
}

std::string iso_time(long long unix_seconds)
{
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // Stays "?" when gmtime_r fails because the year does not fit its field. Otherwise 0 gives
    // "1970-01-01T00:00:00Z", 20 characters and the terminator.
    char text[32] = "?";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace fenceloom
