/*
 * Turns passwords into salted PBKDF2 strings and checks passwords against them. hash_password
 * draws a salt, derives the key and joins four fields with '$'; verify_password takes such a
 * string apart with parse_stored and repeats the derivation with the salt and count found in it.
 * Malformed stored text is an ordinary false, while a failing OpenSSL call goes to fatal_stop.
 * decoy_hash is built by hash_password, so checking against it costs a full derivation too.
 */
#include "password.h"

#include "fatal.h"
#include "hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>

namespace {

constexpr std::string_view scheme = "pbkdf2-sha256";
// In hex the salt takes 32 digits and the hash 64, and parse_stored accepts no other lengths:
// changing either size makes every hash already stored fail to parse.
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;
// Below the floor a stored hash would be cheap to attack; above the ceiling
// one line of the accounts file could make every sign-in hang.
constexpr long min_iterations = 1000;
// The ceiling also keeps the count within int for the cast in derive. password_iterations must
// stay between the two bounds, or new hashes would never verify.
constexpr long max_iterations = 10000000;

using Hash = std::array<unsigned char, hash_bytes>;

// Owns a derived key and wipes it however the scope is left.
struct WipedHash {
    Hash bytes{};
    WipedHash() = default;
    WipedHash(const WipedHash&) = delete;
    WipedHash& operator=(const WipedHash&) = delete;
    // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
    ~WipedHash() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void derive(std::string_view password, std::string_view salt, long iterations, WipedHash& out)
{
    // verify_password returns false before it gets here, so only a caller of hash_password that
    // skipped its own check ends up in this branch.
    if (password.size() > max_password_bytes)
        fatal_stop("derive", "a password over the length limit reached the hash");
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.bytes.size()),
                          out.bytes.data()) != 1)
        fatal_stop("PKCS5_PBKDF2_HMAC", describe_openssl_errors());
}

// Exactly `count` bytes of hex digits (either case), or nothing.
std::optional<std::string> from_hex(std::string_view hex, std::size_t count)
{
    // Checked first, so that hex[i + 1] below stays in range.
    if (hex.size() != count * 2)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit_value(hex[i]);
        const int low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte: "a7" gives 10 and 7, and 10 << 4 | 7 is 167.
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

// The fields of a stored string after parsing; salt and hash hold raw bytes, no longer hex.
struct StoredHash {
    long iterations = 0;
    std::string salt;
    std::string hash;
};

std::optional<StoredHash> parse_stored(std::string_view stored)
{
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto dollar = stored.find('$');
        // A '$' must follow each of the first three fields and none may follow the fourth, so too
        // few and too many fields both fail here.
        if ((dollar == std::string_view::npos) != (i == fields.size() - 1))
            return std::nullopt;
        fields[i] = stored.substr(0, dollar);
        stored.remove_prefix(dollar == std::string_view::npos ? stored.size() : dollar + 1);
    }
    if (fields[0] != scheme)
        return std::nullopt;
    StoredHash parsed;
    const std::string_view count = fields[1];
    // from_chars would take a leading zero; one canonical form per count.
    if (count.empty() || count[0] == '0')
        return std::nullopt;
    // from_chars stops at the first character that is no digit, so "600000x" parses as 600000 and
    // only the comparison of end refuses it. A value too large for long comes back as an error,
    // and a negative one falls below the floor.
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
    if (error != std::errc() || end != count.data() + count.size() || parsed.iterations < min_iterations ||
        parsed.iterations > max_iterations)
        return std::nullopt;
    auto salt = from_hex(fields[2], salt_bytes);
    auto hash = from_hex(fields[3], hash_bytes);
    if (!salt || !hash)
        return std::nullopt;
    parsed.salt = std::move(*salt);
    parsed.hash = std::move(*hash);
    return parsed;
}

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        fatal_stop("RAND_bytes", describe_openssl_errors());
    return bytes;
}

}  // namespace

std::string hash_password(std::string_view password)
{
    const std::string salt = random_bytes(salt_bytes);
    WipedHash derived;
    derive(password, salt, password_iterations, derived);
    std::string stored(scheme);
    stored += '$';
    stored += std::to_string(password_iterations);
    stored += '$';
    append_hex(stored, salt);
    stored += '$';
    append_hex(stored, std::string_view(reinterpret_cast<const char*>(derived.bytes.data()), derived.bytes.size()));
    return stored;
}

bool verify_password(std::string_view stored, std::string_view password)
{
    const std::optional<StoredHash> parsed = parse_stored(stored);
    // The length is tested here because derive treats an over-long password as fatal, and a mere
    // wrong input must not go that far.
    if (!parsed || password.size() > max_password_bytes)
        return false;
    WipedHash derived;
    derive(password, parsed->salt, parsed->iterations, derived);
    // CRYPTO_memcmp takes the same time wherever the first difference lies. parse_stored has made
    // sure that the stored hash is hash_bytes long.
    return CRYPTO_memcmp(derived.bytes.data(), parsed->hash.data(), hash_bytes) == 0;
}

const std::string& decoy_hash()
{
    // A local static is initialised once even when several threads arrive together; the first call
    // pays for the derivation and later ones return the same string.
    static const std::string decoy = [] {
        std::string secret = random_bytes(32);
        std::string stored = hash_password(secret);
        OPENSSL_cleanse(secret.data(), secret.size());
        return stored;
    }();
    return decoy;
}
