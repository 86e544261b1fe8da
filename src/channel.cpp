#include "channel.h"

#include "fatal.h"
#include "hex.h"
#include "install.h"
#include "text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace fenceloom {

std::atomic<bool> term_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "term_flag is set from a signal handler");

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

void write_key_line(const std::array<unsigned char, 32>& bytes, KeyLine& line)
{
    write_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), line.data());
    line.back() = '\n';
}

void draw_random(std::array<unsigned char, 32>& bytes)
{
    if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) <= 0)
        fatal_stop(step_failed, "RAND_priv_bytes: " + describe_openssl_errors());
}

void on_sigterm(int, siginfo_t*, void*)
{
    term_flag.store(true, std::memory_order_seq_cst);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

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

void install_term_handler()
{
    struct sigaction action = {};
    action.sa_sigaction = on_sigterm;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigemptyset(&action.sa_mask) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        fatal_stop(step_failed, "installing the SIGTERM handler: " + describe_errno(errno));
}

void send_line(ServerChannel& channel, std::string_view line)
{
    if (Failure f = write_all(channel.writer.get(), line))
        fatal_stop(step_failed, "writing to the web server: " + *f);
}

void receive_line(ServerChannel& channel, std::string& line)
{
    if (Failure f = read_line(channel.reader, line))
        fatal_stop("read_line failed", *f);
}

std::optional<HexError> decode_request_line(std::string_view line, std::string& ciphertext)
{
    return from_hex(trim_white_space(line), ciphertext);
}

std::string describe_decode_error(const HexError& error)
{
    if (error.kind == HexError::odd_length)
        return "request line has an odd number of hex digits";
    return "invalid hex character 0x" + to_hex(std::string_view(&error.byte, 1)) + " at position " +
           std::to_string(error.position);
}

Failure decrypt_command(const ChannelKeys& keys, std::string_view ciphertext, std::string& plaintext)
{
    plaintext.clear();
    if (ciphertext.size() > INT_MAX)
        return "ciphertext longer than " + std::to_string(INT_MAX) + " bytes";
    const int in_len = static_cast<int>(ciphertext.size());

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return "EVP_CIPHER_CTX_new: " + describe_openssl_errors();
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0)
        return "EVP_DecryptInit_ex: " + describe_openssl_errors();
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keys.key.size())) <= 0)
        return "EVP_CIPHER_CTX_set_key_length: " + describe_openssl_errors();
    // The IV value is 32 bytes and the cipher's IV 16; the request to change
    // the length is accepted and changed nothing for CBC, which then takes
    // the first 16 bytes.
    const int iv_len = static_cast<int>(keys.iv.size());
    if (iv_len != EVP_CIPHER_get_iv_length(cipher) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, iv_len, nullptr) <= 0)
        return "EVP_CIPHER_CTX_ctrl: " + describe_openssl_errors();
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), keys.iv.data()) <= 0)
        return "EVP_DecryptInit_ex: " + describe_openssl_errors();

    plaintext.resize(ciphertext.size() + 16);
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int update_len = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &update_len,
                         reinterpret_cast<const unsigned char*>(ciphertext.data()), in_len) <= 0) {
        plaintext.clear();
        return "EVP_CipherUpdate: " + describe_openssl_errors();
    }
    int final_len = 0;
    if (EVP_CipherFinal(ctx.get(), out + update_len, &final_len) <= 0) {
        plaintext.clear();
        return "EVP_CipherFinal: " + describe_openssl_errors();
    }
    plaintext.resize(static_cast<std::size_t>(update_len + final_len));
    return std::nullopt;
}

std::string encode_response_line(std::string_view response)
{
    std::string line;
    line.reserve(2 * response.size() + 1);
    append_hex(line, response);
    line += '\n';
    return line;
}

void run_command_loop(const Settings& settings, const ChannelKeys& keys, ServerChannel& channel,
                      std::string& line)
{
    std::string ciphertext;
    std::string command;
    while (!term_flag.load(std::memory_order_seq_cst)) {
        line.clear();
        receive_line(channel, line);
        if (auto error = decode_request_line(line, ciphertext))
            fatal_stop(step_failed, describe_decode_error(*error));
        if (Failure f = decrypt_command(keys, ciphertext, command))
            fatal_stop(step_failed, "decrypting a request: " + *f);
        if (!is_utf8(command))
            fatal_stop(step_failed, "decrypted command did not contain valid UTF-8");
        if (command != "install")
            continue;
        send_line(channel, encode_response_line(run_install(settings)));
    }
}

}  // namespace fenceloom
