// The key material must leave the supervisor only through the web server's
// standard input, and must not linger in memory the program gives back.
// This binary replaces the allocator's free path so that every block the
// program releases can be searched for the key.

#include "channel.h"
#include "harness.h"
#include "hex.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {

// Copies of every block freed while `recording` is on. Kept in malloc'd
// memory so that the bookkeeping never goes through the hooked paths.
struct FreedBlocks {
    bool recording = false;
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};
FreedBlocks freed;

void remember(void* p)
{
    if (!p || !freed.recording)
        return;
    std::size_t n = malloc_usable_size(p);
    if (freed.size + n > freed.capacity) {
        std::size_t want = std::max(2 * freed.capacity, freed.size + n + 4096);
        char* grown = static_cast<char*>(std::realloc(freed.data, want));
        if (!grown)
            std::abort();
        freed.data = grown;
        freed.capacity = want;
    }
    std::memcpy(freed.data + freed.size, p, n);
    freed.size += n;
}

void* crypto_malloc(std::size_t n, const char*, int)
{
    return std::malloc(n);
}
void* crypto_realloc(void* p, std::size_t n, const char*, int)
{
    // A realloc that moves leaves the old block behind: look at it first.
    remember(p);
    return std::realloc(p, n);
}
void crypto_free(void* p, const char*, int)
{
    remember(p);
    std::free(p);
}

bool freed_memory_holds(std::string_view needle)
{
    std::string_view all(freed.data ? freed.data : "", freed.size);
    return all.find(needle) != std::string_view::npos;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every form in which the key or the IV value could show up.
std::vector<std::string> forms_of(const ChannelKeys& keys)
{
    std::string key(reinterpret_cast<const char*>(keys.key.data()), keys.key.size());
    std::string iv(reinterpret_cast<const char*>(keys.iv.data()), keys.iv.size());
    std::vector<std::string> forms;
    for (const std::string& raw : {key, iv}) {
        forms.push_back(raw.substr(0, 16));
        forms.push_back(raw.substr(16));
        forms.push_back(to_hex(raw).substr(0, 32));
        forms.push_back(to_hex(raw).substr(32));
        forms.push_back(upper(to_hex(raw)).substr(0, 32));
        forms.push_back(upper(to_hex(raw)).substr(32));
    }
    return forms;
}

TEST(KeyHygiene, NoFreedBlockEverHoldsTheKeyMaterial)
{
    freed.size = 0;
    freed.recording = true;
    std::vector<std::string> forms;
    {
        ChannelKeys keys = draw_channel_keys();
        std::string plaintext;
        for (const char* ciphertext_hex : {"00112233445566778899aabbccddeeff", ""})
            (void)decrypt_command(keys, decode_hex(ciphertext_hex), plaintext);
        freed.recording = false;
        forms = forms_of(keys);
        freed.recording = true;
        wipe_channel_keys(keys);
    }
    freed.recording = false;
    ASSERT_GT(freed.size, 0u) << "the hook saw no frees at all";
    for (const std::string& form : forms)
        EXPECT_FALSE(freed_memory_holds(form)) << "freed memory holds " << to_hex(form);
}

TEST(KeyHygiene, TheHookWouldSeeAKeyThatWasNotWiped)
{
    freed.size = 0;
    freed.recording = true;
    std::vector<std::string> forms;
    {
        ChannelKeys keys = draw_channel_keys();
        forms = forms_of(keys);
    }
    freed.recording = false;
    EXPECT_TRUE(freed_memory_holds(forms[2])) << "a dropped key line must be found in freed memory";
}

// Everything the supervisor writes besides the web server's input, and
// everything its step programs receive, across runs that end in each way.
TEST(KeyHygiene, KeyNeverAppearsOnAnyOtherStream)
{
    struct Ending {
        const char* name;
        std::function<void(Peer&, const KeyLines&)> finish;
    } endings[] = {
        {"rejected handshake", [](Peer& p, const KeyLines&) { peer_write(p, "no\n"); }},
        {"served, then a bad digit",
         [](Peer& p, const KeyLines& k) {
             peer_write(p, "OK\n" + request_line(k, "install") + request_line(k, "other"));
             peer_read_line(p);
             peer_write(p, "zz\n");
         }},
        {"bad padding",
         [](Peer& p, const KeyLines&) { peer_write(p, "OK\n00112233445566778899aabbccddeeff\n"); }},
        {"plaintext not UTF-8",
         [](Peer& p, const KeyLines& k) { peer_write(p, "OK\n" + request_line(k, "\xFF")); }},
        {"invalid line", [](Peer& p, const KeyLines&) { peer_write(p, "OK\n\xFE\n"); }},
    };
    for (const auto& ending : endings) {
        TempDir dir;
        const std::string seen = dir.file("seen");
        // Every step program records its arguments, environment and input.
        std::string record = "{ echo \"$0\" \"$@\"; env; cat; } >> " + seen + "; printf 'complaint\\n' >&2";
        Settings s;
        s.files.webserver = peer_program();
        s.files.nft = write_script(dir, "check", record);
        s.files.test = dir.file("candidate");
        s.files.conf = dir.file("live");
        s.commands.reload = write_script(dir, "reload", record);
        Supervisor sup = start_supervisor(dir, with_settings(settings_toml(s)));
        Peer peer = accept_peer(sup);
        KeyLines lines = read_key_lines(peer);
        ending.finish(peer, lines);
        peer.to_supervisor.reset();
        wait_exit(sup);

        ChannelKeys keys;
        std::string key = decode_hex(lines.key_line.substr(0, 64));
        std::string iv = decode_hex(lines.iv_line.substr(0, 64));
        std::copy(key.begin(), key.end(), keys.key.begin());
        std::copy(iv.begin(), iv.end(), keys.iv.begin());
        const std::string streams = supervisor_stdout(sup) + supervisor_stderr(sup) + read_file(seen);
        EXPECT_FALSE(streams.empty()) << ending.name << ": nothing was collected";
        for (const std::string& form : forms_of(keys))
            EXPECT_EQ(streams.find(form), std::string::npos) << ending.name << ": found " << to_hex(form);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before OpenSSL allocates anything.
    if (!CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free))
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The allocation side is replaced too, so that both sides of every pair are
// plain malloc and free.
void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n)
{
    return operator new(n);
}

void operator delete(void* p) noexcept
{
    remember(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    remember(p);
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
