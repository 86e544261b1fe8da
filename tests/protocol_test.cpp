// SPDX-License-Identifier: GPL-3.0-or-later
// Both directions of the pipe protocol: request lines decoded and
// decrypted, response lines encoded, and OpenSSL's failures described.

#include "harness.h"
#include "hex.h"
#include "protocol.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

// One request line and its outcome. `byte` and `position` are compared only when the error is an
// invalid character, so the odd-length cases leave them at zero.
struct DecodeCase {
    const char* name;
    std::string line;
    std::string ciphertext_hex;  // expected on success
    std::optional<HexError::Kind> error;
    char byte = 0;
    // Counted from zero in the trimmed text: "   0-" reports 1 for the dash, not 4.
    std::size_t position = 0;
};

TEST(DecodeRequestLine, TrimsWhiteSpaceAndReadsDigitsOfEitherCase)
{
    // Length is judged before digits. "ab cd" has five characters once trimmed, so it is an odd
    // length, while "ab c d" has six and gets as far as the space at position 2.
    const DecodeCase cases[] = {
        {"plain", "00ff10\n", "00ff10", {}},
        {"upper and mixed case", "AbCdEF\n", "abcdef", {}},
        {"padded with crlf", " \t0a0B\r\n", "0a0b", {}},
        {"unicode spaces",
         "\xC2\xA0\xE2\x80\x83"
         "0a\xE3\x80\x80\xC2\x85",
         "0a",
         {}},
        {"no line end", "1f", "1f", {}},
        {"empty", "", "", {}},
        {"white space only", " \t\r\n", "", {}},
        {"odd length", "abc\n", "", HexError::odd_length},
        {"odd length wins over bad digit", "zzz\n", "", HexError::odd_length},
        {"inner space", "ab cd\n", "", HexError::odd_length},
        {"inner space even", "ab c d\n", "", HexError::invalid_character, ' ', 2},
        {"bad high digit", "00g0", "", HexError::invalid_character, 'g', 2},
        {"bad low digit", "000G", "", HexError::invalid_character, 'G', 3},
        {"first bad digit reported", "0x0y", "", HexError::invalid_character, 'x', 1},
        {"position counts from trimmed text", "   0-\n", "", HexError::invalid_character, '-', 1},
        {"non-ascii inside", "00\xC3\xA9", "", HexError::invalid_character, '\xC3', 2},
        {"framed by U+180E, which is not white space",
         "\xE1\xA0\x8E"
         "a0a6\xE1\xA0\x8E\n",
         "", HexError::invalid_character, '\xE1', 0},
    };
    for (const auto& c : cases) {
        // Starting with old content shows that a successful decode replaces the string instead of
        // adding to it, even for an empty line.
        std::string ciphertext = "stale";
        auto error = decode_request_line(c.line, ciphertext);
        if (!c.error) {
            EXPECT_FALSE(error) << c.name;
            EXPECT_EQ(to_hex(ciphertext), c.ciphertext_hex) << c.name;
            continue;
        }
        // A fatal check, because the lines after it read through `error`.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind, *c.error) << c.name;
        if (*c.error == HexError::invalid_character) {
            EXPECT_EQ(error->byte, c.byte) << c.name;
            EXPECT_EQ(error->position, c.position) << c.name;
        }
    }
}

// Each byte becomes two digits whatever its value, so a line feed inside the text turns into 0a
// and the only raw one ends the line. 0xFF, which is not valid UTF-8, is encoded like the rest,
// and an empty response is a lone line feed.
TEST(EncodeResponseLine, WritesLowercaseDigitsAndOneLineFeed)
{
    EXPECT_EQ(encode_response_line("OK"), "4f4b\n");
    EXPECT_EQ(encode_response_line("Error\n"), "4572726f720a\n");
    EXPECT_EQ(encode_response_line(""), "\n");
    EXPECT_EQ(encode_response_line("\xC3\xA9\xFF"), "c3a9ff\n");
}

// Ciphertexts made with the openssl command line, independently of this
// code: openssl enc -aes-256-cbc -K <key> -iv <first half of the IV value>.
struct FixtureKeys {
    KeyBytes key{};
    KeyBytes iv{};
};

// The key is the bytes 00 to 1f in order. The ciphertexts in the table below hold only for this
// key and this first half of the IV, so changing either means making them again.
FixtureKeys fixture_keys()
{
    FixtureKeys keys;
    for (unsigned i = 0; i < 32; ++i)
        keys.key[i] = static_cast<unsigned char>(i);
    const std::string iv_first_half = decode_hex("f0e0d0c0b0a090807060504030201000");
    for (unsigned i = 0; i < 16; ++i)
        keys.iv[i] = static_cast<unsigned char>(iv_first_half[i]);
    // The second half takes no part in decryption; make it noisy so a test
    // fails if it did.
    for (unsigned i = 16; i < 32; ++i)
        keys.iv[i] = static_cast<unsigned char>(0x5A + i);
    return keys;
}

struct DecryptCase {
    const char* name;
    const char* ciphertext_hex;
    std::optional<std::string> plaintext;  // nothing: must fail
};

TEST(DecryptCommand, MatchesAnIndependentEncoderAndRejectsBadCiphertexts)
{
    // Padding fills the last block and is always present: "install" is 7 bytes and gets nine bytes
    // of 09, while a 16-byte text gets a whole extra block. That is why an empty ciphertext must
    // fail. "One block too many" repeats the "install" block, so the second copy is chained to the
    // first instead of the IV; its last byte becomes 09 xor 00 xor a7 = ae, which can't be a
    // padding length.
    const DecryptCase cases[] = {
        {"install", "a0a6e53522757b3fab4e214b9f3f16a7", "install"},
        {"empty plaintext is one padding block", "6dc2fa6c9d4838492909dcf4dd499097", ""},
        {"block-sized plaintext gets a whole padding block",
         "7b952d280fd0c23b9bd35ae7a3dcf6f718475d53e325bde25fafba109d6526d9", "exactly sixteen!"},
        {"trailing line feed is kept", "ad4e9b52c5b52a8f4cad76eed2e345d4", "install\n"},
        {"made under another key", "dc9e6e5b261e7a9db727aadcaf7e3d4d", {}},
        {"bad padding", "69f3d55cbdf42ea83b2557dfa8f0e62c", {}},
        {"truncated block", "a0a6e53522757b3fab4e214b9f3f16", {}},
        {"empty ciphertext", "", {}},
        {"one block too many", "a0a6e53522757b3fab4e214b9f3f16a7a0a6e53522757b3fab4e214b9f3f16a7", {}},
    };
    const FixtureKeys keys = fixture_keys();
    for (const auto& c : cases) {
        std::string plaintext;
        Failure f = decrypt_command(keys.key, keys.iv, decode_hex(c.ciphertext_hex), plaintext);
        if (c.plaintext) {
            EXPECT_FALSE(f) << c.name << ": " << f.value_or("");
            EXPECT_EQ(plaintext, *c.plaintext) << c.name;
        } else {
            // A fatal check, since the next line reads the message through `f`. If decryption
            // succeeds by mistake, the output is shown in hex because it may not be printable.
            ASSERT_TRUE(f) << c.name << " decrypted to " << to_hex(plaintext);
            EXPECT_NE(f->find("error:"), std::string::npos) << c.name << ": the description must carry "
                                                            << "OpenSSL's queue, got " << *f;
        }
    }
}

// Each entry says something of its own (which step, which library, what
// data), so a diagnostic that kept only one would hide the cause.
TEST(DescribeOpensslErrors, ReportsEveryQueuedEntryOldestFirstAndEmptiesTheQueue)
{
    // The queue belongs to the thread and outlives a single test, so entries left by earlier
    // failures would otherwise show up in the text expected for an empty queue.
    ERR_clear_error();
    EXPECT_EQ(describe_openssl_errors(), "OpenSSL reported failure with an empty error queue");

    // The first entry carries formatted data and the other two have none, so both shapes are
    // described in one text.
    ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "first of %d", 3);
    ERR_raise(ERR_LIB_EVP, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
    const std::string text = describe_openssl_errors();
    // Peeking returns 0 only when no entry is left, and it removes nothing itself.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue must be emptied";

    std::vector<std::string> entries;
    // Splits the text at "; ". For "a; b" it takes "a", moves to 3, finds no further separator and
    // takes "b" up to the end; `at` is then past the size and the loop stops. A trailing separator
    // would add an empty entry and so break the count below.
    for (std::size_t at = 0, next; at <= text.size(); at = next + 2) {
        next = text.find("; ", at);
        if (next == std::string::npos)
            next = text.size();
        entries.push_back(text.substr(at, next - at));
    }
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(entries.size(), 3u) << text;
    // In the order the errors were raised, so a reversed listing fails. Only the start and the end
    // of each entry are checked; the text between them is left open.
    const char* endings[] = {"bad decrypt (first of 3)", "wrong final block length", "invalid key length"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(entries[i].starts_with("error:")) << entries[i];
        EXPECT_TRUE(entries[i].ends_with(endings[i])) << entries[i];
    }
}

}  // namespace

}  // namespace fenceloom
