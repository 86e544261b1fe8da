#include "fenceloom_client.h"

#include "fatal.h"
#include "fd.h"
#include "hex.h"
#include "io.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>

namespace fenceloom {

struct ChannelState {
    LineReader reader;  // the supervisor's lines, on our standard input
    Fd writer;          // our standard output, read by the supervisor
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 32> iv{};  // the cipher takes the first 16 bytes

    ChannelState() = default;
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;
    ~ChannelState()
    {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
    }
};

Channel::Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

namespace {

constexpr std::size_t key_digits = 64;

std::string describe_byte(char c)
{
    return "0x" + to_hex(std::string_view(&c, 1));
}

Failure parse_key_material(std::string_view name, std::string_view line, std::array<unsigned char, 32>& bytes)
{
    if (line.empty())
        return "the supervisor closed the channel before sending the " + std::string(name);
    if (line.back() != '\n')
        return "the " + std::string(name) + " ended after " + std::to_string(line.size()) +
               " bytes without a line feed";
    std::string_view digits = line.substr(0, line.size() - 1);
    if (digits.size() != key_digits)
        return "the " + std::string(name) + " holds " + std::to_string(digits.size()) +
               " characters before its line feed; it must hold exactly 64 hex digits";
    if (auto error = from_hex(digits, bytes))
        return "the " + std::string(name) + " holds " + describe_byte(error->byte) + " at position " +
               std::to_string(error->position) + ", which is not a hex digit";
    return std::nullopt;
}

Failure read_key_material(LineReader& reader, std::string_view name, std::array<unsigned char, 32>& bytes)
{
    std::string line;
    line.reserve(key_digits + 1);
    Failure failure;
    if (Failure f = read_line(reader, line))
        failure = "reading the " + std::string(name) + ": " + *f;
    else
        failure = parse_key_material(name, line, bytes);
    OPENSSL_cleanse(line.data(), line.size());
    return failure;
}

// Both lines passed through the read buffer, and a read shorter than an
// earlier one leaves the tail of the earlier one behind its end. Only the
// bytes not read yet may stay, and only when the channel is kept.
void wipe_spent_input(LineReader& reader, bool keep_unread)
{
    char* buffer = reader.buffer.get();
    if (!keep_unread) {
        OPENSSL_cleanse(buffer, line_reader_capacity);
        return;
    }
    OPENSSL_cleanse(buffer, reader.begin);
    OPENSSL_cleanse(buffer + reader.end, line_reader_capacity - reader.end);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Failure encrypt_command(const ChannelState& state, std::string_view command, std::string& ciphertext)
{
    // One block of padding at most is added to the input.
    if (command.size() > INT_MAX - 16)
        return "the command is longer than " + std::to_string(INT_MAX - 16) + " bytes";
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return "EVP_CIPHER_CTX_new: " + describe_openssl_errors();
    // AES-256-CBC reads exactly 16 bytes of IV from the pointer it is given;
    // the supervisor's cipher takes the same first 16 bytes of the IV value.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, state.key.data(), state.iv.data()) != 1)
        return "EVP_EncryptInit_ex: " + describe_openssl_errors();

    ciphertext.resize(command.size() + 16);
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    int update_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &update_len, reinterpret_cast<const unsigned char*>(command.data()),
                          static_cast<int>(command.size())) != 1)
        return "EVP_EncryptUpdate: " + describe_openssl_errors();
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out + update_len, &final_len) != 1)
        return "EVP_EncryptFinal_ex: " + describe_openssl_errors();
    ciphertext.resize(static_cast<std::size_t>(update_len + final_len));
    return std::nullopt;
}

Failure decode_response_line(std::string_view line, std::string& response)
{
    if (line.empty())
        return "the supervisor closed the channel";
    if (line.back() != '\n')
        return "the response line ended after " + std::to_string(line.size()) + " bytes without a line feed";
    std::string_view digits = line.substr(0, line.size() - 1);
    if (digits.size() % 2 != 0)
        return "the response line holds an odd number (" + std::to_string(digits.size()) + ") of hex digits";
    if (auto error = from_hex(digits, response))
        return "the response line holds " + describe_byte(error->byte) + " at position " +
               std::to_string(error->position) + ", which is not a hex digit";
    return std::nullopt;
}

Failure require_open(const Channel& channel)
{
    if (!channel.state)
        return "the channel is not open";
    return std::nullopt;
}

}  // namespace

Failure open_channel(int in_fd, int out_fd, Channel& channel)
{
    auto state = std::make_unique<ChannelState>();
    state->reader.fd = Fd(in_fd);
    state->writer = Fd(out_fd);
    channel.state.reset();
    Failure failure = read_key_material(state->reader, "key line", state->key);
    if (!failure)
        failure = read_key_material(state->reader, "IV line", state->iv);
    wipe_spent_input(state->reader, !failure);
    if (failure)
        return failure;
    if (Failure f = write_all(state->writer.get(), "OK\n"))
        return "writing the handshake line: " + *f;
    channel.state = std::move(state);
    return std::nullopt;
}

Failure send_command(Channel& channel, std::string_view command)
{
    if (Failure f = require_open(channel))
        return f;
    std::string ciphertext;
    if (Failure f = encrypt_command(*channel.state, command, ciphertext))
        return "encrypting the command: " + *f;
    std::string line;
    line.reserve(2 * ciphertext.size() + 1);
    append_hex(line, ciphertext);
    line += '\n';
    if (Failure f = write_all(channel.state->writer.get(), line))
        return "writing a request line: " + *f;
    return std::nullopt;
}

Failure read_response(Channel& channel, std::string& response)
{
    if (Failure f = require_open(channel))
        return f;
    std::string line;
    if (Failure f = read_line(channel.state->reader, line))
        return "reading a response line: " + *f;
    return decode_response_line(line, response);
}

Failure request_install(Channel& channel, std::string& response)
{
    if (Failure f = send_command(channel, "install"))
        return f;
    return read_response(channel, response);
}

Failure send_farewell(Channel& channel)
{
    return send_command(channel, "farewell");
}

}  // namespace fenceloom
