// The web server for run.sh. Started by the supervisor with no arguments; its
// standard input and output are the supervisor's channel. It takes the key
// and IV lines, answers the handshake, sends FENCELOOM_BENCH_INSTALLS install
// requests one after another, each waiting for its "OK" response, and writes
// its timings, the supervisor's own CPU time, how often it blocked and
// its peak memory to FENCELOOM_BENCH_OUT. Then it lets the supervisor go the ordinary way:
// SIGTERM and one more request.

#include "fatal.h"
#include "hex.h"
#include "io.h"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bench_clock.h"

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fenceloom_bench_peer: %s\n", what.c_str());
    std::exit(1);
}

const char* required_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        fail(std::string(name) + " is not set");
    return value;
}

std::array<unsigned char, 32> bytes_of_key_line(const std::string& line)
{
    std::array<unsigned char, 32> bytes{};
    if (line.size() != 2 * bytes.size() + 1 || line.back() != '\n')
        fail("key material line of unexpected length");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = hex_digit_value(line[2 * i]);
        int low = hex_digit_value(line[2 * i + 1]);
        if (high < 0 || low < 0)
            fail("key material line holds a non-hex byte");
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return bytes;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// A request line: the command under AES-256-CBC with the key and the first
// 16 bytes of the IV value, PKCS#7 padded, as hex digits and "\n".
std::string request_line(const std::array<unsigned char, 32>& key, const std::array<unsigned char, 32>& iv,
                         std::string_view command)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string cipher(command.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    int update_len = 0;
    int final_len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &update_len, reinterpret_cast<const unsigned char*>(command.data()),
                          static_cast<int>(command.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + update_len, &final_len) != 1)
        fail("encrypting a request: " + describe_openssl_errors());
    cipher.resize(static_cast<std::size_t>(update_len + final_len));
    std::string line;
    append_hex(line, cipher);
    line += '\n';
    return line;
}

void send(std::string_view line)
{
    if (Failure f = write_all(STDOUT_FILENO, line))
        fail("writing to the supervisor: " + *f);
}

void receive(LineReader& reader, std::string& line)
{
    line.clear();
    if (Failure f = read_line(reader, line))
        fail("reading from the supervisor: " + *f);
}

}  // namespace

int main()
{
    const long long exec_to_main_ns = ns_since_exec();
    const long installs = std::strtol(required_env("FENCELOOM_BENCH_INSTALLS"), nullptr, 10);
    const char* out_path = required_env("FENCELOOM_BENCH_OUT");

    LineReader reader;
    reader.fd = Fd(STDIN_FILENO);
    std::string key_line;
    std::string iv_line;
    receive(reader, key_line);
    receive(reader, iv_line);
    const long long exec_to_key_lines_ns = ns_since_exec();
    const auto key = bytes_of_key_line(key_line);
    const auto iv = bytes_of_key_line(iv_line);
    const std::string install = request_line(key, iv, "install");
    const std::string farewell = request_line(key, iv, "goodbye");

    send("OK\n");
    std::string response;
    const long long start = monotonic_ns();
    const long long cpu_start = cpu_ns(getppid());
    const long blocked_start = blocked_count(getppid());
    for (long i = 0; i < installs; ++i) {
        send(install);
        receive(reader, response);
        if (response != "4f4b\n")
            fail("install " + std::to_string(i) + " answered " + response);
    }
    const long long elapsed = monotonic_ns() - start;
    const long long cpu = cpu_ns(getppid()) - cpu_start;
    const long blocked = blocked_count(getppid()) - blocked_start;
    const long supervisor_peak_rss_kib = peak_rss_kib(getppid());

    // Written before the supervisor is let go: run.sh reads it as soon as
    // the supervisor has exited.
    std::FILE* out = std::fopen(out_path, "w");
    if (out == nullptr)
        fail(std::string("cannot open ") + out_path);
    std::fprintf(out,
                 "ns_per_install=%lld\ncpu_ns_per_install=%lld\nblocked_per_install=%.2f\n"
                 "exec_to_peer_main_ns=%lld\nexec_to_key_lines_ns=%lld\npeak_rss_kib=%ld\n",
                 installs > 0 ? elapsed / installs : 0, installs > 0 ? cpu / installs : 0,
                 installs > 0 ? static_cast<double>(blocked) / static_cast<double>(installs) : 0.0,
                 exec_to_main_ns, exec_to_key_lines_ns, supervisor_peak_rss_kib);
    if (std::fclose(out) != 0)
        fail(std::string("cannot write ") + out_path);

    // The supervisor acts on SIGTERM only after the next request line, and
    // a command other than install is not answered, so the farewell ends the
    // run with the release and exit status 0. End of our standard input
    // tells us it has gone.
    if (kill(getppid(), SIGTERM) != 0)
        fail("cannot signal the supervisor");
    send(farewell);
    receive(reader, response);
    if (!response.empty())
        fail("unexpected answer to the farewell: " + response);
    return 0;
}
