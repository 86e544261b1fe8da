// SPDX-License-Identifier: GPL-3.0-or-later
// The key material must leave the supervisor only through the web server's
// standard input, and must not linger in memory the program gives back.
// Every block the program releases is searched for the key (freed_memory.h).

#include "freed_memory.h"
#include "harness.h"
#include "hex.h"
#include "key_page.h"
#include "protocol.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace fenceloom {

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
        ChannelKeys& keys = draw_channel_keys();
        std::string plaintext;
        for (const char* ciphertext_hex : {"00112233445566778899aabbccddeeff", ""})
            (void)decrypt_command(keys.key, keys.iv, decode_hex(ciphertext_hex), plaintext);
        stop_recording_frees();
        forms = forms_of(keys);
        resume_recording_frees();
        wipe_channel_keys(keys);
    }
    stop_recording_frees();
    ASSERT_GT(freed_bytes(), 0u) << "the hook saw no frees at all";
    for (const std::string& form : forms)
        EXPECT_FALSE(freed_memory_holds(form)) << "freed memory holds " << to_hex(form);
}

TEST(KeyHygiene, TheHookWouldSeeAKeyThatWasNotWiped)
{
    const ChannelKeys& keys = draw_channel_keys();
    const std::vector<std::string> forms = forms_of(keys);
    start_recording_frees();
    {
        const std::string dropped(line_text(keys.key_line));
    }
    stop_recording_frees();
    EXPECT_TRUE(freed_memory_holds(forms[2])) << "a dropped key line must be found in freed memory";
}

// Every mapping of `pid` whose bytes hold one of `forms`. Mappings the
// kernel does not let anyone read ([vvar], guard pages) are passed over, and
// so are the sanitizers' vast reservations of shadow memory.
std::vector<Mapping> mappings_holding(pid_t pid, const std::vector<std::string>& forms)
{
    const Fd mem(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(mem.get(), 0) << "cannot open the memory of " << pid;
    std::vector<Mapping> holding;
    for (const Mapping& m : memory_map(pid)) {
        if (m.end - m.start > (std::uintptr_t{1} << 30))
            continue;
        std::string bytes(m.end - m.start, '\0');
        const ssize_t n = pread(mem.get(), bytes.data(), bytes.size(), static_cast<off_t>(m.start));
        if (n <= 0)
            continue;
        bytes.resize(static_cast<std::size_t>(n));
        if (std::any_of(forms.begin(), forms.end(),
                        [&](const std::string& form) { return bytes.find(form) != std::string::npos; }))
            holding.push_back(m);
    }
    return holding;
}

// The key material as the web server received it.
ChannelKeys keys_from(const KeyLines& lines)
{
    ChannelKeys keys;
    const std::string key = decode_hex(lines.key_line.substr(0, 64));
    const std::string iv = decode_hex(lines.iv_line.substr(0, 64));
    std::copy(key.begin(), key.end(), keys.key.begin());
    std::copy(iv.begin(), iv.end(), keys.iv.begin());
    return keys;
}

struct LockCase {
    const char* name;
    RunOptions options;
    bool locked;
};

// The whole memory of a supervisor that has served a request is searched:
// the key must be nowhere but on its page, which core dumps leave out and,
// unless the memory-lock limit refuses, swap cannot take. A refused lock
// must not stop the run.
TEST(KeyHygiene, RunningSupervisorHoldsTheKeyOnlyOnAPageOutOfCoreDumpsAndSwap)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reading another process's memory and dropping a capability need root";
    RunOptions refused;
    refused.before_exec = "ulimit -l 0";
    // Without CAP_IPC_LOCK even root is held to the limit.
    refused.exec_prefix = "setpriv --bounding-set=-ipc_lock";
    const LockCase cases[] = {
        {"as root", RunOptions{}, true},
        {"lock refused", refused, false},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        serve(s, {}, c.options);
        peer_write(s.peer, request_line(s.keys, "install"));
        ASSERT_EQ(peer_read_line(s.peer), "4f4b\n");
        wait_until_reading(s.sup.pid);
        const std::vector<Mapping> holding = mappings_holding(s.sup.pid, forms_of(keys_from(s.keys)));
        ASSERT_EQ(holding.size(), 1u) << "the key must be in one mapping alone";
        EXPECT_EQ(holding[0].name, "");
        EXPECT_EQ(holding[0].end - holding[0].start, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)));
        EXPECT_TRUE(holding[0].has_flag("dd")) << holding[0].flags;
        EXPECT_EQ(holding[0].has_flag("lo"), c.locked && mlock_locks) << holding[0].flags;
        stop_serving(s);
        EXPECT_EQ(supervisor_stderr(s.sup), "");
    }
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

        const ChannelKeys keys = keys_from(lines);
        const std::string streams = supervisor_stdout(sup) + supervisor_stderr(sup) + read_file(seen);
        EXPECT_FALSE(streams.empty()) << ending.name << ": nothing was collected";
        for (const std::string& form : forms_of(keys))
            EXPECT_EQ(streams.find(form), std::string::npos) << ending.name << ": found " << to_hex(form);
    }
}

}  // namespace

}  // namespace fenceloom

int main(int argc, char** argv)
{
    if (!record_openssl_frees())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
