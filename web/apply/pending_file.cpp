// SPDX-License-Identifier: GPL-3.0-or-later
#include "pending_file.h"

#include "atomic_file.h"
#include "file_crypto.h"
#include "hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace fenceloom {

namespace {

// Stores one record saying either that no apply waits or which one does, and checks it when it is
// read back. After the magic line comes "none", or a "waiting" line with the fields and a
// checksum, followed by the previous ruleset byte for byte. Writing and clearing both go through
// rewrite on the descriptor that open_pending_file obtained, while reading opens the path afresh.
// Writer and reader build the checksummed text with the same fields_of, so a change to its format
// makes existing records fail their check.
constexpr std::string_view magic = "fenceloom pending apply\n";
constexpr std::string_view none_line = "none\n";
// A previous ruleset is at most what the live file may hold.
constexpr std::size_t file_limit = 256 * 1024 * 1024 + 4096;

// Takes two parts so that the fields and a possibly large ruleset need not be joined in a new
// string first.
std::string sha256_hex(std::string_view a, std::string_view b)
{
    return to_hex(sha256({a, b}));
}

// Records written before the candidate's digest was kept have no
// candidate field, and their checksum covers the fields without it.
std::string fields_of(const Pending& pending)
{
    std::string fields = "id=" + std::to_string(pending.id) +
                         " confirm_by=" + std::to_string(pending.confirm_by) +
                         " bytes=" + std::to_string(pending.previous.size());
    if (!pending.candidate_sha256.empty())
        fields += " candidate=" + pending.candidate_sha256;
    return fields;
}

constexpr std::string_view candidate_key = " candidate=";
// A SHA-256 is 32 bytes, written as two hex digits each.
constexpr std::size_t digest_length = 64;

// Replaces the file's content with `bytes` and syncs it when `sync`.
Failure rewrite(PendingFile& file, std::string_view bytes, bool sync = true)
{
    if (Failure f = write_from_start(file.fd.get(), bytes))
        return "writing " + file.path + ": " + *f;
    // Shortening comes after the write, so until it is done the tail of a longer old record still
    // follows the new bytes.
    if (ftruncate(file.fd.get(), static_cast<off_t>(bytes.size())) != 0)
        return "truncating " + file.path + ": " + describe_errno(errno);
    // Comes last so that it covers both the new content and the new length.
    if (sync && fdatasync(file.fd.get()) != 0)
        return "syncing " + file.path + ": " + describe_errno(errno);
    return std::nullopt;
}

// Reads the number after the first occurrence of `key` and stops at the first character that is
// not part of it. It accepts a minus sign, so callers that need a range must check it themselves.
std::optional<long long> number_after(std::string_view text, std::string_view key)
{
    const auto at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const char* begin = text.data() + at + key.size();
    long long value = 0;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end == begin)
        return std::nullopt;
    return value;
}

}  // namespace

Failure open_pending_file(const std::string& path, PendingFile& file)
{
    file.path = path;
    // Tried without O_CREAT first, so that a new file is told from an existing one and the
    // directory is synced only for a new one.
    file.fd = Fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd.get() >= 0)
        return std::nullopt;
    if (errno != ENOENT)
        return "opening " + path + ": " + describe_errno(errno);
    // O_EXCL makes this fail if something took the name since the first open.
    file.fd = Fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd.get() < 0)
        return "creating " + path + ": " + describe_errno(errno);
    // The only time the directory changes: later writes are in place.
    const Fd dir(open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0)
        return "syncing the directory of " + path + ": " + describe_errno(errno);
    return std::nullopt;
}

Failure write_pending(PendingFile& file, const Pending& pending)
{
    const std::string fields = fields_of(pending);
    std::string record(magic);
    // With id 7, deadline 900 and a 5-byte ruleset, the line starts "waiting id=7 confirm_by=900
    // bytes=5", then the candidate's digest if there is one, then the checksum.
    record += "waiting " + fields + " sha256=" + sha256_hex(fields, pending.previous) + "\n";
    record += pending.previous;
    return rewrite(file, record);
}

Failure clear_pending(PendingFile& file, bool sync)
{
    return rewrite(file, std::string(magic) + std::string(none_line), sync);
}

PendingRead read_pending_file(const std::string& path)
{
    PendingRead read;
    std::string bytes;
    // The state stays unknown on this and every later early return, unless it is set explicitly.
    if (FileRead file = read_small_file(path, file_limit, bytes); file.state != FileState::read) {
        read.missing = file.state == FileState::missing;
        read.why = std::move(file.why);
        return read;
    }
    std::string_view rest = bytes;
    if (!rest.starts_with(magic)) {
        read.why = path + " is not a pending record";
        return read;
    }
    rest.remove_prefix(magic.size());
    // A clear that a crash cut short may leave the old record's tail after it.
    if (rest.starts_with(none_line)) {
        read.state = PendingState::none;
        return read;
    }
    const auto end = rest.find('\n');
    // Without a line feed the head is empty and fails the "waiting " test below, so `end` is a
    // real position wherever the ruleset is cut out.
    const std::string_view head = rest.substr(0, end == std::string_view::npos ? 0 : end);
    const auto id = number_after(head, "id=");
    const auto confirm_by = number_after(head, " confirm_by=");
    const auto size = number_after(head, " bytes=");
    const auto sum_at = head.find(" sha256=");
    // A negative size is refused here because it is cast to an unsigned type further down.
    if (!head.starts_with("waiting ") || !id || !confirm_by || !size || *size < 0 ||
        sum_at == std::string_view::npos) {
        read.why = path + " holds a damaged record";
        return read;
    }
    const std::string_view previous = rest.substr(end + 1);
    Pending pending{*id, *confirm_by, std::string(previous)};
    // Searched only in front of the checksum. If the field is absent the digest stays empty, and
    // fields_of then leaves it out of the checksummed text too.
    if (const auto at = head.substr(0, sum_at).find(candidate_key); at != std::string_view::npos)
        pending.candidate_sha256 = head.substr(at + candidate_key.size(), digest_length);
    // The checksum is recomputed from the parsed values and compared with everything after "
    // sha256=", which is 8 characters long, up to the line's end. Extra text behind the digest
    // therefore fails as well.
    if (previous.size() != static_cast<std::size_t>(*size) ||
        head.substr(sum_at + 8) != sha256_hex(fields_of(pending), previous)) {
        read.why = path + " holds a record cut short or changed";
        return read;
    }
    read.state = PendingState::waiting;
    read.pending = pending;
    return read;
}

std::string ruleset_sha256(std::string_view text)
{
    return sha256_hex(text, "");
}

}  // namespace fenceloom
