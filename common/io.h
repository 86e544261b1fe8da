// SPDX-License-Identifier: GPL-3.0-or-later
// Pipe input and output: the one place that repeats interrupted calls and
// continues short writes, and the buffered line reader of the web-server
// channel.
#pragma once

#include "failure.h"
#include "fd.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace fenceloom {

// A new pipe, both ends close-on-exec.
Failure open_pipe(Pipe& pipe);

// Hands every byte of `bytes` to `fd`. A write that takes no bytes at all
// is a failure, so this cannot spin.
Failure write_all(int fd, std::string_view bytes);

// One read(2) of up to `size` bytes, repeated while interrupted by a signal.
// Returns the count, 0 at end of stream, or -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size);

inline constexpr std::size_t line_reader_capacity = 8192;

// The read end of a pipe, read through a buffer that keeps the bytes after
// the current line for the next one.
struct LineReader {
    Fd fd;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(line_reader_capacity);
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Appends to `line` the bytes up to and including the next line feed, or up
// to the end of the stream. The appended bytes must be UTF-8; when they are
// not, `line` is left as it was and the read fails.
Failure read_line(LineReader& reader, std::string& line);

}  // namespace fenceloom
