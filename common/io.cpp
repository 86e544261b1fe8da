// SPDX-License-Identifier: GPL-3.0-or-later
#include "io.h"

#include "text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fenceloom {

// Wraps the pipe system calls and turns their errors into Failure sentences. read_line refills its
// reader through read_some, returns one line per call and keeps surplus bytes between begin and
// end, so a reader must stay with its stream.
Failure open_pipe(Pipe& pipe)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return describe_errno(errno);
    pipe.read_end = Fd(ends[0]);
    pipe.write_end = Fd(ends[1]);
    return std::nullopt;
}

Failure write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return describe_errno(errno);
        }
        if (n == 0)
            return "failed to write whole buffer";
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

ssize_t read_some(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

Failure read_line(LineReader& reader, std::string& line)
{
    const std::size_t start = line.size();
    for (;;) {
        const char* first = reader.buffer.get() + reader.begin;
        const std::size_t available = reader.end - reader.begin;
        if (const void* lf = std::memchr(first, '\n', available)) {
            // The line feed counts: with "ab\ncd" buffered, 3 bytes are taken and begin moves on
            // to 'c'.
            const std::size_t taken = static_cast<const char*>(lf) - first + 1;
            line.append(first, taken);
            reader.begin += taken;
            break;
        }
        // The partial line is saved before the refill overwrites the buffer, so a line may be
        // longer than the buffer.
        line.append(first, available);
        reader.begin = reader.end = 0;
        ssize_t n = read_some(reader.fd.get(), reader.buffer.get(), line_reader_capacity);
        if (n < 0) {
            int err = errno;
            line.resize(start);
            return describe_errno(err);
        }
        // End of stream is a success; a line left unchanged means nothing remained.
        if (n == 0)
            break;
        reader.end = static_cast<std::size_t>(n);
    }
    // Checked once the line is whole, because a read can split a multibyte character.
    if (!is_utf8(std::string_view(line).substr(start))) {
        line.resize(start);
        return "stream did not contain valid UTF-8";
    }
    return std::nullopt;
}

}  // namespace fenceloom
