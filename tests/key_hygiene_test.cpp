// The key material must leave the supervisor only through the web server's
// standard input, and must not linger in memory the program gives back.
// Every block the program releases is searched for the key (freed_memory.h).

#include "channel.h"
#include "freed_memory.h"
#include "harness.h"
#include "hex.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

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
    start_recording_frees();
    std::vector<std::string> forms;
    {
        ChannelKeys keys = draw_channel_keys();
        std::string plaintext;
        for (const char* ciphertext_hex : {"00112233445566778899aabbccddeeff", ""})
            (void)decrypt_command(keys, decode_hex(ciphertext_hex), plaintext);
        stop_recording_frees();
        forms = forms_of(keys);
        start_recording_frees();
        wipe_channel_keys(keys);
    }
    stop_recording_frees();
    ASSERT_GT(freed_bytes(), 0u) << "the hook saw no frees at all";
    for (const std::string& form : forms)
        EXPECT_FALSE(freed_memory_holds(form)) << "freed memory holds " << to_hex(form);
}

TEST(KeyHygiene, TheHookWouldSeeAKeyThatWasNotWiped)
{
    start_recording_frees();
    std::vector<std::string> forms;
    {
        ChannelKeys keys = draw_channel_keys();
        forms = forms_of(keys);
    }
    stop_recording_frees();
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
    if (!record_openssl_frees())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
