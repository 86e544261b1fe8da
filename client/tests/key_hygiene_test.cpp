// SPDX-License-Identifier: GPL-3.0-or-later
// The key material must not outlive the client's channel in memory it gives
// back: the key and IV lines pass through the line reader's buffer and a
// line of their own, and every freed block is searched for them
// (freed_memory.h).

#include "fenceloom_client.h"

#include "freed_memory.h"
#include "harness.h"
#include "hex.h"
#include "io.h"
#include "key_page.h"
#include "protocol.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

namespace fenceloom {

namespace {

// Every run of 8 characters of the lines and of 8 bytes of the raw values:
// a remnant of a line can be short, and 8 random characters match by chance
// about once in four billion places.
std::vector<std::string> fragments_of(const std::string& key_line, const std::string& iv_line)
{
    std::vector<std::string> fragments;
    for (const std::string& line : {key_line, iv_line}) {
        const std::string digits = line.substr(0, 64);
        const std::string raw = decode_hex(digits);
        for (std::size_t at = 0; at + 8 <= digits.size(); ++at)
            fragments.push_back(digits.substr(at, 8));
        for (std::size_t at = 0; at + 8 <= raw.size(); ++at)
            fragments.push_back(raw.substr(at, 8));
    }
    return fragments;
}

std::string random_key_line()
{
    std::array<unsigned char, 32> bytes{};
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), 1);
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) + "\n";
}

struct Delivery {
    const char* name;
    // Where the supervisor's bytes are cut into separate reads.
    std::function<std::vector<std::string>(const std::string& key_line, const std::string& iv_line)> reads;
    bool opens;
};

TEST(ClientKeyHygiene, NoFreedBlockHoldsTheKeyOrIvLineHoweverTheyArrived)
{
    const Delivery deliveries[] = {
        {"both lines in one read",
         [](const std::string& k, const std::string& v) { return std::vector{k + v}; }, true},
        {"one read per line",
         [](const std::string& k, const std::string& v) {
             return std::vector{k, v};
         },
         true},
        // The second read is shorter than the first, so it overwrites only
        // the start of what the first left in the buffer.
        {"a long read, then a shorter one",
         [](const std::string& k, const std::string& v) {
             return std::vector{k + v.substr(0, 10), v.substr(10)};
         },
         true},
        {"a key line, then a bad IV line",
         [](const std::string& k, const std::string&) { return std::vector{k + "zz\n"}; }, false},
        {"a key line cut short by the end of the stream",
         [](const std::string& k, const std::string&) { return std::vector{k.substr(0, 40)}; }, false},
    };
    const std::string response(200, 'r');
    const std::string response_line = encode_response_line(response);
    for (const Delivery& delivery : deliveries)
        for (bool then_install : {false, true}) {
            if (then_install && !delivery.opens)
                continue;
            SCOPED_TRACE(std::string(delivery.name) + (then_install ? ", then an install" : ", then closed"));
            // Everything the test itself holds is made before the recording
            // starts and kept until it ends, so that only the client's
            // blocks are recorded.
            const std::string key_line = random_key_line();
            const std::string iv_line = random_key_line();
            const std::vector<std::string> reads = delivery.reads(key_line, iv_line);
            const std::vector<std::string> fragments = fragments_of(key_line, iv_line);
            // A sequenced-packet socket hands over one write per read, so
            // the reads the client makes are exactly the ones listed.
            int to_client[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, to_client), 0);
            Fd supervisor_end(to_client[0]);
            Pipe from_client;
            ASSERT_EQ(open_pipe(from_client), std::nullopt);
            for (const std::string& read : reads)
                ASSERT_EQ(write_all(supervisor_end.get(), read), std::nullopt);
            if (!delivery.opens)
                supervisor_end.reset();
            std::string response_seen;

            start_recording_frees();
            {
                fenceloom::Channel channel;
                const fenceloom::Failure opened = fenceloom::open_channel(
                    to_client[1], std::exchange(from_client.write_end.fd, -1), channel);
                EXPECT_EQ(opened.has_value(), !delivery.opens) << opened.value_or("opened");
                if (then_install) {
                    EXPECT_EQ(fenceloom::send_command(channel, "install"), std::nullopt);
                    EXPECT_EQ(write_all(supervisor_end.get(), response_line), std::nullopt);
                    EXPECT_EQ(fenceloom::read_response(channel, response_seen), std::nullopt);
                }
            }
            stop_recording_frees();

            ASSERT_GT(freed_bytes(), 0u) << "the recorder saw nothing the client freed";
            if (then_install) {
                EXPECT_EQ(response_seen, response);
                EXPECT_TRUE(freed_memory_holds(response_line.substr(0, 100)))
                    << "the recorder must see the blocks the client frees";
            }
            std::size_t found = 0;
            for (const std::string& fragment : fragments)
                found += freed_memory_holds(fragment);
            EXPECT_EQ(found, 0u) << "fragments of the key or IV line in freed memory";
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
