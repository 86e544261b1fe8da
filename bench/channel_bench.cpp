// SPDX-License-Identifier: GPL-3.0-or-later
// The per-request work of the channel: decoding a request line, decrypting
// it, and encoding the response line. "install" is the typical request, one
// 16-byte block as 32 digits; the 1 MiB line shows the cost per byte.

#include "hex.h"
#include "key_page.h"
#include "protocol.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

using namespace fenceloom;

namespace {

constexpr std::size_t mebibyte = 1 << 20;

const ChannelKeys& keys()
{
    static const ChannelKeys drawn = draw_channel_keys();
    return drawn;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::string encrypt(std::string_view plaintext)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string cipher(plaintext.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    int update_len = 0;
    int final_len = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys().key.data(), keys().iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &update_len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + update_len, &final_len) != 1)
        std::abort();
    cipher.resize(static_cast<std::size_t>(update_len + final_len));
    return cipher;
}

// The ciphertext of a request whose line holds `line_size` hex digits before
// its "\n": "install" itself, one block, for the typical line.
std::string ciphertext_for_line(std::size_t line_size)
{
    if (line_size <= 32)
        return encrypt("install");
    return encrypt(std::string(line_size / 2 - 16, 'x'));
}

std::string request_line(std::size_t line_size)
{
    std::string line = to_hex(ciphertext_for_line(line_size));
    line += '\n';
    return line;
}

void bm_decode_request_line(benchmark::State& state, std::size_t line_size)
{
    const std::string line = request_line(line_size);
    std::string ciphertext;
    for (auto _ : state) {
        if (decode_request_line(line, ciphertext))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(ciphertext.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}

void bm_decrypt_command(benchmark::State& state, std::size_t line_size)
{
    const std::string ciphertext = ciphertext_for_line(line_size);
    std::string plaintext;
    for (auto _ : state) {
        if (decrypt_command(keys().key, keys().iv, ciphertext, plaintext))
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(plaintext.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ciphertext.size()));
    state.counters["ciphertext_bytes"] = static_cast<double>(ciphertext.size());
}

// The typical response is "OK"; a long one is an nft complaint about a big
// ruleset, sent back byte for byte.
void bm_encode_response_line(benchmark::State& state, std::size_t text_size)
{
    const std::string text = text_size <= 2 ? std::string("OK") : std::string(text_size, 'e');
    for (auto _ : state) {
        std::string line = encode_response_line(text);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(bm_decode_request_line, install_line, std::size_t{32});
BENCHMARK_CAPTURE(bm_decode_request_line, line_1MiB, mebibyte);
BENCHMARK_CAPTURE(bm_decrypt_command, install_line, std::size_t{32});
BENCHMARK_CAPTURE(bm_decrypt_command, line_1MiB, mebibyte);
BENCHMARK_CAPTURE(bm_encode_response_line, ok, std::size_t{2});
BENCHMARK_CAPTURE(bm_encode_response_line, text_1MiB, mebibyte);
