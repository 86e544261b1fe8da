// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol.h"

#include "text.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace fenceloom {

namespace {

// Carries key material, commands and responses across the pipe as hex lines, and reports each
// failure as text, with an empty optional meaning success. The key and IV lines go through
// write_key_line on one side and parse_key_line on the other, and must be exchanged before any
// command can be decrypted. A command then passes through encrypt_command and encode_request_line,
// and comes back through decode_request_line and decrypt_command. Responses are only hex-encoded,
// not encrypted. Nothing is kept between calls: the caller owns the arrays, and each cipher run
// starts afresh from the given IV.
constexpr std::size_t key_digits = 2 * std::tuple_size_v<KeyBytes>;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One pass of AES-256-CBC over `in`; `encrypt` chooses the direction.
Failure run_cipher(bool encrypt, const KeyBytes& key, const KeyBytes& iv, std::string_view in,
                   std::string& out)
{
    // Clearing first means the early returns leave no old output behind. It also means `in` must
    // not be a view into `out`.
    out.clear();
    // Encryption adds at most one block of padding, which must still fit
    // OpenSSL's int lengths.
    if (in.size() > INT_MAX - 16)
        return "input longer than " + std::to_string(INT_MAX - 16) + " bytes";
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return "EVP_CIPHER_CTX_new: " + describe_openssl_errors();
    // AES-256-CBC reads exactly 16 bytes of IV from the pointer it is given,
    // so the second half of the IV value takes no part.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return "EVP_CipherInit_ex: " + describe_openssl_errors();

    // Room for the input plus one block. A 20-byte command gets 36 bytes here; the update writes
    // 16, the final step 16 more, and the last resize trims to 32.
    out.resize(in.size() + 16);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    int update_len = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes, &update_len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1) {
        out.clear();
        return "EVP_CipherUpdate: " + describe_openssl_errors();
    }
    int final_len = 0;
    // The padding is written here when encrypting and checked here when decrypting, so a failure
    // may come after earlier blocks were already written; they are cleared away.
    if (EVP_CipherFinal_ex(ctx.get(), bytes + update_len, &final_len) != 1) {
        out.clear();
        return "EVP_CipherFinal_ex: " + describe_openssl_errors();
    }
    out.resize(static_cast<std::size_t>(update_len + final_len));
    return std::nullopt;
}

// Showing the byte as hex keeps the message readable for control characters too: 'g' becomes 0x67.
std::string describe_byte(char c)
{
    return "0x" + to_hex(std::string_view(&c, 1));
}

// Hex digits and one line feed, for the two lines read whole.
std::string encode_line(std::string_view bytes)
{
    std::string line;
    // Two digits per byte and the line feed: 32 bytes reserve 65 characters.
    line.reserve(2 * bytes.size() + 1);
    append_hex(line, bytes);
    line += '\n';
    return line;
}

}  // namespace

void write_key_line(const KeyBytes& bytes, KeyLine& line)
{
    write_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), line.data());
    line.back() = '\n';
}

// The checks run from the outside in: end of stream, line feed, length, digits. Nothing is
// trimmed, so a line ending in "\r\n" counts 65 characters and is refused.
Failure parse_key_line(std::string_view name, std::string_view line, KeyBytes& bytes)
{
    if (line.empty())
        return "the supervisor closed the channel before sending the " + std::string(name);
    if (line.back() != '\n')
        return "the " + std::string(name) + " ended after " + std::to_string(line.size()) +
               " bytes without a line feed";
    const std::string_view digits = line.substr(0, line.size() - 1);
    if (digits.size() != key_digits)
        return "the " + std::string(name) + " holds " + std::to_string(digits.size()) +
               " characters before its line feed; it must hold exactly " + std::to_string(key_digits) +
               " hex digits";
    // The length is already known to be 64, so an odd count can't be the error here and the byte
    // and position are meaningful.
    if (auto error = from_hex(digits, bytes))
        return "the " + std::string(name) + " holds " + describe_byte(error->byte) + " at position " +
               std::to_string(error->position) + ", which is not a hex digit";
    return std::nullopt;
}

Failure encrypt_command(const KeyBytes& key, const KeyBytes& iv, std::string_view command,
                        std::string& ciphertext)
{
    return run_cipher(true, key, iv, command, ciphertext);
}

Failure decrypt_command(const KeyBytes& key, const KeyBytes& iv, std::string_view ciphertext,
                        std::string& command)
{
    return run_cipher(false, key, iv, ciphertext, command);
}

std::string encode_request_line(std::string_view ciphertext)
{
    return encode_line(ciphertext);
}

// Trimming makes this reader more lenient than decode_response_line: a missing line feed or a
// "\r\n" ending is accepted.
std::optional<HexError> decode_request_line(std::string_view line, std::string& ciphertext)
{
    return from_hex(trim_white_space(line), ciphertext);
}

std::string describe_decode_error(const HexError& error)
{
    // An odd length has no offending byte, so it is worded before byte and position are used.
    if (error.kind == HexError::odd_length)
        return "request line has an odd number of hex digits";
    return "invalid hex character " + describe_byte(error.byte) + " at position " +
           std::to_string(error.position);
}

std::string encode_response_line(std::string_view response)
{
    return encode_line(response);
}

Failure decode_response_line(std::string_view line, std::string& response)
{
    response.clear();
    if (line.empty())
        return "the supervisor closed the channel";
    if (line.back() != '\n')
        return "the response line ended after " + std::to_string(line.size()) + " bytes without a line feed";
    const std::string_view digits = line.substr(0, line.size() - 1);
    // A bare line feed passes with zero digits, the form of an empty response.
    if (digits.size() % 2 != 0)
        return "the response line holds an odd number (" + std::to_string(digits.size()) + ") of hex digits";
    if (auto error = from_hex(digits, response))
        return "the response line holds " + describe_byte(error->byte) + " at position " +
               std::to_string(error->position) + ", which is not a hex digit";
    return std::nullopt;
}

}  // namespace fenceloom
