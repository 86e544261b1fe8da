// SPDX-License-Identifier: GPL-3.0-or-later
// The test vectors of docs/protocol.md, read out of the document itself, so
// that the document and the code cannot drift apart: the client library must
// produce each request line and read each response line, and the
// supervisor's own code must decode and decrypt each request line back to
// its command and encode each response text to its line.

#include "fenceloom_client.h"

#include "harness.h"
#include "hex.h"
#include "io.h"
#include "key_page.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fenceloom {

namespace {

struct Vectors {
    std::string key_line;  // without its line feed, as the document shows lines
    std::string iv_line;
    std::vector<std::pair<std::string, std::string>> requests;   // command, request line
    std::vector<std::pair<std::string, std::string>> responses;  // response text, response line
};

// "\n" in a response text stands for a line feed.
std::string unescape(std::string text)
{
    for (std::size_t at; (at = text.find("\\n")) != std::string::npos;)
        text.replace(at, 2, 1, '\n');
    return text;
}

// The block after "## Test vectors": a label, two or more spaces, a value.
Vectors read_vectors(const std::string& path)
{
    std::ifstream doc(path);
    EXPECT_TRUE(doc) << "cannot open " << path;
    std::string line;
    while (std::getline(doc, line) && line != "## Test vectors") {}
    while (std::getline(doc, line) && !line.starts_with("```")) {}
    Vectors v;
    std::string command;
    std::string text;
    while (std::getline(doc, line) && !line.starts_with("```")) {
        const std::size_t gap = line.find("  ");
        const std::size_t value_at = line.find_first_not_of(' ', gap);
        if (gap == std::string::npos || value_at == std::string::npos) {
            ADD_FAILURE() << "not a vector line: " << line;
            continue;
        }
        const std::string label = line.substr(0, gap);
        const std::string value = line.substr(value_at);
        if (label == "key line")
            v.key_line = value;
        else if (label == "IV line")
            v.iv_line = value;
        else if (label == "command")
            command = value;
        else if (label == "request line")
            v.requests.emplace_back(command, value);
        else if (label == "response text")
            text = unescape(value);
        else if (label == "response line")
            v.responses.emplace_back(text, value);
        else
            ADD_FAILURE() << "unknown label: " << label;
    }
    return v;
}

ChannelKeys keys_of(const Vectors& v)
{
    ChannelKeys keys;
    const std::string key = decode_hex(v.key_line);
    const std::string iv = decode_hex(v.iv_line);
    std::copy(key.begin(), key.end(), keys.key.begin());
    std::copy(iv.begin(), iv.end(), keys.iv.begin());
    return keys;
}

class ProtocolVectors : public ::testing::Test {
protected:
    Vectors v = read_vectors(FENCELOOM_PROTOCOL_DOC);

    void SetUp() override
    {
        ASSERT_EQ(v.key_line.size(), 64u);
        ASSERT_EQ(v.iv_line.size(), 64u);
        ASSERT_GE(v.requests.size(), 1u);
        ASSERT_GE(v.responses.size(), 1u);
        ASSERT_EQ(v.requests.front().first, "install") << "the first vector is the one command acted on";
    }
};

TEST_F(ProtocolVectors, ClientLibraryWritesEachRequestLineAndReadsEachResponseLine)
{
    Pipe to_client;
    Pipe from_client;
    ASSERT_EQ(open_pipe(to_client), std::nullopt);
    ASSERT_EQ(open_pipe(from_client), std::nullopt);
    ASSERT_EQ(write_all(to_client.write_end.get(), v.key_line + "\n" + v.iv_line + "\n"), std::nullopt);
    fenceloom::Channel channel;
    ASSERT_EQ(fenceloom::open_channel(std::exchange(to_client.read_end.fd, -1),
                                      std::exchange(from_client.write_end.fd, -1), channel),
              std::nullopt);
    EXPECT_EQ(read_one_line(from_client.read_end), "OK\n");
    for (const auto& [command, request_line] : v.requests) {
        SCOPED_TRACE(command);
        ASSERT_EQ(fenceloom::send_command(channel, command), std::nullopt);
        EXPECT_EQ(read_one_line(from_client.read_end), request_line + "\n");
    }
    for (const auto& [text, response_line] : v.responses) {
        SCOPED_TRACE(response_line);
        ASSERT_EQ(write_all(to_client.write_end.get(), response_line + "\n"), std::nullopt);
        std::string got;
        ASSERT_EQ(fenceloom::read_response(channel, got), std::nullopt);
        EXPECT_EQ(got, text);
    }
}

TEST_F(ProtocolVectors, SupervisorDecodesEachRequestLineInAnyCaseAndEncodesEachResponse)
{
    const ChannelKeys keys = keys_of(v);
    // The second half of the IV value takes no part.
    ChannelKeys other_half = keys;
    for (std::size_t i = 16; i < 32; ++i)
        other_half.iv[i] ^= 0xFF;
    for (const auto& [command, request_line] : v.requests) {
        std::string upper = request_line;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& line : {request_line + "\n", upper + "\n", " \t" + request_line + "\r\n"}) {
            SCOPED_TRACE(line);
            std::string ciphertext;
            ASSERT_FALSE(decode_request_line(line, ciphertext).has_value());
            for (const ChannelKeys& k : {keys, other_half}) {
                std::string plaintext;
                ASSERT_EQ(decrypt_command(k.key, k.iv, ciphertext, plaintext), std::nullopt);
                EXPECT_EQ(plaintext, command);
            }
        }
    }
    for (const auto& [text, response_line] : v.responses)
        EXPECT_EQ(encode_response_line(text), response_line + "\n");
}

}  // namespace

}  // namespace fenceloom
