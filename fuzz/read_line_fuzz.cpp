// SPDX-License-Identifier: GPL-3.0-or-later
// Any stream, cut into any chunks, through the line reader. Every call must
// append the bytes up to and including the next line feed, or up to the end
// of the stream, when those bytes are UTF-8, and must leave the line as it
// was when they are not.
//
// The input is a list of chunks, each a two-byte little-endian length (taken
// modulo 4097) and that many bytes, the last one cut short by the end of the
// input; chunks past the 255th are not used. The pipe is in packet mode, so
// each chunk is exactly one read on the other side: the cuts the reader sees
// are the ones in the input, and a run can be replayed.

#include "fuzz_check.h"
#include "io.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace fenceloom;

namespace {

// In packet mode every write of up to a page takes one of the pipe's page
// slots, however short it is. With a pipe of 256 slots, 255 chunks of at most
// a page all fit before the first read, so one thread can write the whole
// stream, close the pipe, and only then read: nothing can block.
constexpr std::size_t largest_chunk = 4096;
constexpr int pipe_bytes = 256 * 4096;
constexpr std::size_t most_chunks = 255;

std::vector<std::string_view> split_chunks(std::string_view input)
{
    std::vector<std::string_view> chunks;
    while (input.size() >= 2 && chunks.size() < most_chunks) {
        const std::size_t length =
            (static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8) %
            (largest_chunk + 1);
        input.remove_prefix(2);
        chunks.push_back(input.substr(0, length));
        input.remove_prefix(chunks.back().size());
    }
    return chunks;
}

// The whole stream in the pipe and the write end closed, so the reader meets
// the end of the stream after the last chunk.
Fd filled_pipe(const std::vector<std::string_view>& chunks)
{
    int ends[2];
    // Non-blocking, so that a chunk that did not fit shows up as a failed
    // check here and never as a hang.
    check(pipe2(ends, O_CLOEXEC | O_DIRECT | O_NONBLOCK) == 0, "a packet-mode pipe can be made");
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    check(fcntl(writer.get(), F_SETPIPE_SZ, pipe_bytes) >= pipe_bytes, "the pipe holds 256 pages");
    for (std::string_view chunk : chunks) {
        // A write of nothing puts nothing into the pipe.
        if (chunk.empty())
            continue;
        check(write(writer.get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()),
              "each chunk goes into the pipe whole");
    }
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> chunks =
        split_chunks(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string stream;
    for (std::string_view chunk : chunks)
        stream += chunk;

    LineReader reader;
    reader.fd = filled_pipe(chunks);

    std::string line;
    std::size_t at = 0;
    for (int call = 0;; ++call) {
        // Odd calls start from text already in the line, to see that a call
        // appends and that a failure leaves earlier text alone.
        line.assign(call % 2 ? "earlier line\n" : "");
        const std::string before = line;
        const std::size_t feed = stream.find('\n', at);
        const std::size_t stop = feed == std::string::npos ? stream.size() : feed + 1;
        const std::string_view expected = std::string_view(stream).substr(at, stop - at);

        const Failure failure = read_line(reader, line);
        check(reader.begin <= reader.end && reader.end <= line_reader_capacity,
              "the reader's window stays inside its buffer");
        if (!valid_utf8(expected)) {
            check(failure.has_value(), "bytes that are not UTF-8 fail the read");
            check(line == before, "a failed read leaves the line as it was");
            return 0;
        }
        check(!failure.has_value(), "a UTF-8 line reads without failure");
        check(line == before + std::string(expected),
              "the read appends the bytes up to the first line feed or the end");
        if (at == stream.size()) {
            check(!read_line(reader, line) && line == before, "the end of the stream stays the end");
            return 0;
        }
        at = stop;
    }
}
