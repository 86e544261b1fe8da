// SPDX-License-Identifier: GPL-3.0-or-later
#include "password.h"

#include "failure.h"
#include "file_crypto.h"
#include "hex.h"
#include "journal.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>

namespace fenceloom {

namespace {

// ---- yescrypt through libcrypt

constexpr std::string_view yescrypt_prefix = "$y$";

// The parameter fields libcrypt writes for costs 1 to 7 (5 is its
// default). A hash at a higher cost, set by hand in the accounts file,
// would take seconds and up to a gigabyte for every sign-in.
constexpr std::array<std::string_view, 7> yescrypt_costs = {"j75", "j85", "j7T", "j8T", "j9T", "jAT", "jBT"};

bool known_yescrypt_cost(std::string_view stored)
{
    if (!stored.starts_with(yescrypt_prefix))
        return false;
    stored.remove_prefix(yescrypt_prefix.size());
    const std::string_view params = stored.substr(0, stored.find('$'));
    return params.size() < stored.size() &&
           std::find(yescrypt_costs.begin(), yescrypt_costs.end(), params) != yescrypt_costs.end();
}

// crypt's result for `password` under `setting` (a setting string or a
// whole stored hash), or nothing when libcrypt refuses the setting.
std::optional<std::string> crypt_with(std::string_view password, const std::string& setting)
{
    // crypt takes C strings; its work area holds what the password derives.
    Wiped<std::string> text;
    text.bytes = password;
    auto area = std::make_unique<Wiped<std::array<char, sizeof(crypt_data)>>>();
    const char* result =
        crypt_rn(text.bytes.c_str(), setting.c_str(), area->bytes.data(), sizeof(crypt_data));
    if (result == nullptr || result[0] == '*')
        return std::nullopt;
    return std::string(result);
}

// ---- the earlier form: PBKDF2-HMAC-SHA256

constexpr std::string_view pbkdf2_scheme = "pbkdf2-sha256";
constexpr std::size_t pbkdf2_salt_bytes = 16;
constexpr std::size_t pbkdf2_hash_bytes = 32;
// The earlier versions took passwords up to this long.
constexpr std::size_t pbkdf2_max_password_bytes = 1024;
// Below the floor a stored hash would be cheap to attack; above the ceiling
// one line of the accounts file could make every sign-in hang.
constexpr long min_iterations = 1000;
constexpr long max_iterations = 10000000;

struct Pbkdf2Hash {
    long iterations = 0;
    std::string salt;
    std::string hash;
};

std::optional<Pbkdf2Hash> parse_pbkdf2(std::string_view stored)
{
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto dollar = stored.find('$');
        if ((dollar == std::string_view::npos) != (i == fields.size() - 1))
            return std::nullopt;
        fields[i] = stored.substr(0, dollar);
        stored.remove_prefix(dollar == std::string_view::npos ? stored.size() : dollar + 1);
    }
    if (fields[0] != pbkdf2_scheme)
        return std::nullopt;
    Pbkdf2Hash parsed;
    const std::string_view count = fields[1];
    // from_chars would take a leading zero; one canonical form per count.
    if (count.empty() || count[0] == '0')
        return std::nullopt;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), parsed.iterations);
    if (error != std::errc() || end != count.data() + count.size() || parsed.iterations < min_iterations ||
        parsed.iterations > max_iterations)
        return std::nullopt;
    if (fields[2].size() != 2 * pbkdf2_salt_bytes || fields[3].size() != 2 * pbkdf2_hash_bytes ||
        from_hex(fields[2], parsed.salt) || from_hex(fields[3], parsed.hash))
        return std::nullopt;
    return parsed;
}

bool verify_pbkdf2(const Pbkdf2Hash& stored, std::string_view password)
{
    Wiped<std::array<unsigned char, pbkdf2_hash_bytes>> derived;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(stored.salt.data()),
                          static_cast<int>(stored.salt.size()), static_cast<int>(stored.iterations),
                          EVP_sha256(), static_cast<int>(derived.bytes.size()), derived.bytes.data()) != 1)
        give_up("PKCS5_PBKDF2_HMAC: " + describe_openssl_errors());
    return CRYPTO_memcmp(derived.bytes.data(), stored.hash.data(), pbkdf2_hash_bytes) == 0;
}

std::size_t count_characters(std::string_view text)
{
    // Every byte but a UTF-8 continuation byte starts a character.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Failure check_new_password(std::string_view password)
{
    if (password.empty())
        return "the password is empty";
    if (password.size() > max_password_bytes)
        return "the password is longer than " + std::to_string(max_password_bytes) + " bytes";
    if (password.find('\0') != std::string_view::npos)
        return "the password holds a NUL byte";
    if (count_characters(password) < min_password_characters)
        return "the password is shorter than " + std::to_string(min_password_characters) + " characters";
    return std::nullopt;
}

std::string hash_password(std::string_view password)
{
    if (password.size() > max_password_bytes || password.find('\0') != std::string_view::npos)
        give_up("a password over the length limit or with a NUL byte reached the hash");
    // Count 0 is libcrypt's default cost; the salt comes from the system's
    // random source.
    const std::unique_ptr<char, decltype(&std::free)> setting(
        crypt_gensalt_ra(yescrypt_prefix.data(), 0, nullptr, 0), &std::free);
    if (!setting)
        give_up("crypt_gensalt_ra: " + describe_errno(errno));
    std::optional<std::string> stored = crypt_with(password, setting.get());
    if (!stored)
        give_up("crypt_rn refused a setting of its own library: " + std::string(setting.get()));
    return std::move(*stored);
}

bool verify_password(std::string_view stored, std::string_view password)
{
    if (password.find('\0') != std::string_view::npos)
        return false;
    if (needs_rehash(stored)) {
        const std::optional<Pbkdf2Hash> parsed = parse_pbkdf2(stored);
        return parsed && password.size() <= pbkdf2_max_password_bytes && verify_pbkdf2(*parsed, password);
    }
    if (password.size() > max_password_bytes || !known_yescrypt_cost(stored))
        return false;
    const std::optional<std::string> computed = crypt_with(password, std::string(stored));
    // The length of a hash is no secret; its bytes are compared in full.
    return computed && computed->size() == stored.size() &&
           CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

bool needs_rehash(std::string_view stored)
{
    return stored.starts_with(pbkdf2_scheme) && stored.substr(pbkdf2_scheme.size()).starts_with('$');
}

const std::string& decoy_hash()
{
    static const std::string decoy = [] {
        std::string text;
        if (Failure f = random_hex(32, text))
            give_up(*f);
        std::string stored = hash_password(text);
        OPENSSL_cleanse(text.data(), text.size());
        return stored;
    }();
    return decoy;
}

}  // namespace fenceloom
