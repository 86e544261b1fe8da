// SPDX-License-Identifier: GPL-3.0-or-later
// The client against the supervisor's own line, decoding and decryption
// code, over pipes inside this process.

#include "fenceloom_client.h"

#include "harness.h"
#include "io.h"
#include "key_page.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace fenceloom {

namespace {

// Plays the supervisor in the same process as the client: each test writes the supervisor's bytes
// into one pipe, calls the client, then checks what came out of the other pipe or what the call
// returned. A Wire holds both pipes and the channel, and its open() moves the client's two ends
// into the channel. Nothing runs in parallel, so input has to be in the pipe, or its write end
// closed, before the client reads, or the test would hang.
Pipe make_pipe()
{
    Pipe p;
    if (Failure f = open_pipe(p))
        ADD_FAILURE() << "pipe: " << *f;
    return p;
}

// A failed write is recorded without ending the test, so the checks that follow still run and may
// fail as well.
void write_bytes(const Fd& fd, std::string_view bytes)
{
    if (Failure f = write_all(fd.get(), bytes))
        ADD_FAILURE() << "write: " << *f;
}

// Everything left in the pipe, up to its end.
std::string drain(const Fd& fd)
{
    std::string all;
    char buffer[4096];
    // Ends only when no write end of the pipe is open any more; with one still open, the read
    // after the last byte would block.
    for (;;) {
        ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "read failed";
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// Both values are 64 digits without a line feed, so that the cases below can cut, lengthen and end
// them as they need.
const std::string key_digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string iv_digits = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The two ends a web server sees: what the supervisor writes to it, and
// what it writes back.
struct Wire {
    Pipe to_client = make_pipe();
    Pipe from_client = make_pipe();
    fenceloom::Channel channel;

    // Hands the client's ends to the channel, which owns them from then on.
    fenceloom::Failure open()
    {
        // Each Fd is left with -1 as its descriptor is handed over; otherwise the pipe and the
        // channel would both close the same number.
        return fenceloom::open_channel(std::exchange(to_client.read_end.fd, -1),
                                       std::exchange(from_client.write_end.fd, -1), channel);
    }
};

struct BadStartup {
    const char* name;
    std::string lines;
    const char* reason;
};

TEST(OpenChannel, RejectsStartupLinesThatAreNotExactlySixtyFourHexDigits)
{
    // 62 letters and 2 bytes make 64, so the length is right and only the encoding is wrong: 0xC3
    // opens a two-byte sequence that 0x28 cannot continue.
    const std::string bad_utf8 = std::string(62, 'a') + "\xC3\x28\n";
    // The cases aimed at a bad digit keep the length at 64, since a wrong length is reported
    // first: "g" plus 63 digits reaches the digit check, while 64 digits and a CR count as 65.
    // Where the key is bad the reason names the key line, even if no IV line follows.
    const std::vector<BadStartup> cases = {
        {"nothing at all", "", "closed the channel before sending the key line"},
        {"key short by one digit", key_digits.substr(1) + "\n" + iv_digits + "\n",
         "key line holds 63 characters"},
        {"key long by one digit", key_digits + "0\n" + iv_digits + "\n", "key line holds 65 characters"},
        {"key with a letter past f", std::string("g").append(key_digits, 1).append("\n") + iv_digits + "\n",
         "key line holds 0x67 at position 0, which is not a hex digit"},
        {"key ended by CR LF", key_digits + "\r\n" + iv_digits + "\n", "key line holds 65 characters"},
        {"key with a space inside", key_digits.substr(0, 40) + " " + key_digits.substr(41) + "\n",
         "key line holds 0x20 at position 40"},
        {"key cut off before its line feed", key_digits, "key line ended after 64 bytes without a line feed"},
        {"key that is not UTF-8", bad_utf8, "reading the key line: stream did not contain valid UTF-8"},
        {"no IV line", key_digits + "\n", "closed the channel before sending the IV line"},
        {"IV with a sign", key_digits + "\n" + "-" + iv_digits.substr(1) + "\n",
         "IV line holds 0x2d at position 0"},
        {"IV cut off", key_digits + "\n" + iv_digits.substr(0, 10), "IV line ended after 10 bytes"},
    };
    for (const BadStartup& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        write_bytes(wire.to_client.write_end, c.lines);
        // With the write end closed, a line that is cut off or absent meets the end of the stream;
        // left open, the client would wait for more.
        wire.to_client.write_end.reset();
        fenceloom::Failure f = wire.open();
        ASSERT_TRUE(f.has_value());
        EXPECT_NE(f->find(c.reason), std::string::npos) << *f;
        // This drain can finish because the failed open_channel has already closed its end of the
        // pipe.
        EXPECT_EQ(drain(wire.from_client.read_end), "") << "no handshake may follow bad key material";
        EXPECT_FALSE(wire.channel.state);
    }
}

TEST(OpenChannel, AnswersOkAfterValidLinesInEitherCase)
{
    for (const std::string& key :
         {key_digits, std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AaBbCcDdEeFf")}) {
        Wire wire;
        write_bytes(wire.to_client.write_end, key + "\n" + iv_digits + "\n");
        // The supervisor's end is still open here, so open has to return on the two line feeds
        // alone, without waiting for the end of the stream.
        ASSERT_EQ(wire.open(), std::nullopt);
        EXPECT_EQ(read_one_line(wire.from_client.read_end), "OK\n");
    }
}

TEST(Channel, CallsOnAChannelThatNeverOpenedFailWithAReason)
{
    fenceloom::Channel never_opened;
    std::string response;
    EXPECT_EQ(fenceloom::send_command(never_opened, "install"), "the channel is not open");
    // request_install passes on the reason from send_command unchanged and never gets as far as
    // reading.
    EXPECT_EQ(fenceloom::request_install(never_opened, response), "the channel is not open");
}

// The supervisor's own decoding and decryption must get back exactly the
// command the client sent, padding included, under the keys it handed over.
TEST(SendCommand, SupervisorDecryptsTheRequestLineBackToTheCommand)
{
    const ChannelKeys& keys = draw_channel_keys();
    Wire wire;
    write_bytes(wire.to_client.write_end, line_text(keys.key_line));
    write_bytes(wire.to_client.write_end, line_text(keys.iv_line));
    ASSERT_EQ(wire.open(), std::nullopt);
    // The handshake has to be taken out first, or the loop below would read "OK\n" as its first
    // request line.
    ASSERT_EQ(read_one_line(wire.from_client.read_end), "OK\n");

    const std::vector<std::string> commands = {
        "install", "", "exactly16bytes!!", std::string(1000, 'x'), "r\xC3\xA8gle \xE2\x9C\x93",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command.substr(0, 20));
        ASSERT_EQ(fenceloom::send_command(wire.channel, command), std::nullopt);
        const std::string line = read_one_line(wire.from_client.read_end);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // Checked on its own because the supervisor's decoder also accepts upper case, so decoding
        // would not show a change of case.
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef\n"), std::string::npos) << line;
        std::string ciphertext;
        ASSERT_FALSE(decode_request_line(line, ciphertext).has_value());
        // A full block of padding is added when the command already fills its last block: 0 bytes
        // give 16, 7 give 16, 16 give 32 and 1000 give 1008.
        EXPECT_EQ(ciphertext.size(), (command.size() / 16 + 1) * 16) << "PKCS#7 always pads";
        std::string plaintext;
        ASSERT_EQ(decrypt_command(keys.key, keys.iv, ciphertext, plaintext), std::nullopt);
        EXPECT_EQ(plaintext, command);
    }
}

TEST(ReadResponse, DecodesWhatTheSupervisorEncodes)
{
    Wire wire;
    write_bytes(wire.to_client.write_end, key_digits + "\n" + iv_digits + "\n");
    ASSERT_EQ(wire.open(), std::nullopt);
    const std::vector<std::string> responses = {
        "OK",
        "/tmp/candidate.nft:1:1-4: Error: syntax error, unexpected junk\njunk\n^^^^\n",
        "\n",
        "Fehler: \xC3\xBC" + std::string(20000, 'e'),
    };
    // All the lines are queued before the first read, so one read may fetch several and the
    // channel must keep the rest for later calls. The longest takes 40021 bytes (20010 bytes of
    // text as hex, plus the line feed), and together they fit the 64 KiB a Linux pipe holds by
    // default.
    for (const std::string& text : responses)
        write_bytes(wire.to_client.write_end, encode_response_line(text));
    for (const std::string& text : responses) {
        std::string got;
        ASSERT_EQ(fenceloom::read_response(wire.channel, got), std::nullopt);
        EXPECT_EQ(got, text);
    }
}

TEST(ReadResponse, ReportsMalformedOrMissingResponseLines)
{
    // The digit count is checked before the digits: "4f 4b" is reported as 5 digits, not for its
    // space, while "4f4g" has an even count and so gets as far as the "g".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4f4\n", "odd number (3) of hex digits"},
        {"4f4g\n", "holds 0x67 at position 3"},
        {"4f 4b\n", "odd number (5)"},
        {"4f4b", "ended after 4 bytes without a line feed"},
        {"", "the supervisor closed the channel"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        Wire wire;
        write_bytes(wire.to_client.write_end, key_digits + "\n" + iv_digits + "\n");
        ASSERT_EQ(wire.open(), std::nullopt);
        write_bytes(wire.to_client.write_end, line);
        // Bytes already written stay readable after the close, so the client gets the whole line
        // before it meets the end of the stream.
        wire.to_client.write_end.reset();
        std::string got = "stale";
        fenceloom::Failure f = fenceloom::read_response(wire.channel, got);
        ASSERT_TRUE(f.has_value());
        // Only a part of the text is compared, because read_response puts its own words in front
        // of a failed read but returns a decoding error as it is.
        EXPECT_NE(f->find(reason), std::string::npos) << *f;
    }
}

}  // namespace

}  // namespace fenceloom
