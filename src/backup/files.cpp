// Private inputs and outputs, bounded reads, hashing copies and durable state files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "internal.hpp"
#include "orvel/backup/side_hash.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup {
namespace detail {

Result<struct stat> status(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return fail_errno();
    return st;
}

// 0077 covers the group and other bits: 0600 leaves 0 and is private, 0640 leaves 0040 and is not.
bool is_private_mode(const struct stat& st) noexcept {
    return (st.st_mode & 0077) == 0;
}
bool owned_by_us(const struct stat& st) noexcept {
    return st.st_uid == ::geteuid();
}

}  // namespace detail

namespace {

using detail::fail;
using detail::fail_errno;

// Adds `n` to `total`; false on overflow or when the total passes `limit`.
bool add_within(std::uint64_t& total, std::size_t n, std::uint64_t limit) {
    // Compares with the room left, as the sum itself could wrap round and look small. The limit is
    // inclusive: with 90 read and a limit of 100, 10 more pass and 11 fail. `total` may already be
    // raised when the answer is false, so callers stop there.
    if (n > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += n;
    return total <= limit;
}

// Copies read this much at a time; the limit still holds before any byte beyond it is used, and
// the cancel flag is tested before every read.
constexpr std::size_t kCopyPiece = 16 * CHUNK;
// Pieces read and written ahead of the hash. Hashing is the slowest part of a copy from the page
// cache; with one piece in hand the two threads woke each other for every piece, and on a busy
// machine each wake-up waited for a time slice. With a few in hand the hash thread finds the
// next piece waiting.
constexpr std::size_t kCopyPiecesAhead = 4;

// Copies `source` to `destination`, hashing the pieces on a second thread while later ones are
// read and written, and starting each piece's write-back at once, so that the final flush has
// little left to do. The reads and writes keep their order: each piece is written before the
// next one is read.
Result<Digest> copy_stream(int source, int destination, std::uint64_t limit,
                           const Cancellation& cancel) {
    // Declared before the hash: pieces still being hashed when this returns stay valid.
    std::vector<std::vector<std::uint8_t>> buffers(kCopyPiecesAhead);
    SideHash hash;
    std::uint64_t total = 0;
    std::size_t pieces = 0;
    // Reads the next piece into a buffer the hash is done with; its size, or 0 at the end.
    auto next = [&]() -> Result<std::size_t> {
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        // The slot filled next last held the piece four before this one, so no more than three may
        // still be with the hash. At pieces = 4, slot 0 is free once only pieces 1 to 3 are
        // pending; reading earlier would change bytes still being hashed.
        hash.wait(kCopyPiecesAhead - 1);
        auto& buffer = buffers[pieces % kCopyPiecesAhead];
        // Slots get their 1 MiB at first use. A short file that one read empties takes two of the
        // four: one for its data, one for the read that finds the end.
        if (buffer.empty()) buffer.resize(kCopyPiece);
        auto n = read_some(source, buffer);
        if (!n) return fail(n.error());
        if (*n > 0 && !add_within(total, *n, limit)) return fail(Error::ArchiveLimit);
        return *n;
    };
    for (auto n = next();; n = next()) {
        if (!n) return fail(n.error());
        if (*n == 0) return hash.finish();
        // Must come before ++pieces: next() filled the slot of the current count, and after the
        // increment the same expression names another buffer.
        const std::span<const std::uint8_t> piece(buffers[pieces % kCopyPiecesAhead].data(), *n);
        ++pieces;
        // Submitted before the write so that hashing overlaps it; both only read the buffer.
        hash.submit(piece);
        // Once written, the piece begins at total - *n, since total already counts it: of full 1
        // MiB pieces, the third covers 2 MiB to 3 MiB. This holds for a destination written from
        // its start. The range call only starts write-back and does not make the data durable, so
        // private_copy still flushes.
        if (auto written = write_all(destination, piece); !written) return fail(written.error());
        (void)::sync_file_range(destination, static_cast<off_t>(total - *n), static_cast<off_t>(*n),
                                SYNC_FILE_RANGE_WRITE);
    }
}

// Hashes (and optionally copies) everything `reader` yields.
Result<Digest> stream(const ChunkReader& reader, std::uint64_t limit, const Cancellation& cancel,
                      int destination) {
    platform::Sha256 hash;
    if (!hash.ok()) return fail(Error::Io);
    std::vector<std::uint8_t> buffer(CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        auto n = reader(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) {
            const auto digest = hash.finish();
            if (!digest) return fail(Error::Io);
            return *digest;
        }
        // Tested before the chunk is written or hashed, so bytes past the limit go nowhere.
        if (!add_within(total, *n, limit)) return fail(Error::ArchiveLimit);
        const std::span<const std::uint8_t> chunk(buffer.data(), *n);
        // hash_reader passes -1 to hash without copying.
        if (destination >= 0) {
            if (auto w = write_all(destination, chunk); !w) return fail(w.error());
        }
        hash.update(chunk);
    }
}

// Captures only the descriptor number: the caller keeps it open for as long as the reader is used.
// Reading begins at the current offset, not at the start of the file.
ChunkReader fd_reader(int fd) {
    return [fd](std::span<std::uint8_t> buffer) { return read_some(fd, buffer); };
}

// Splits the path so that callers work on a name relative to an open directory. `final_name` may
// be null when only the directory matters, as in signal_cancel.
Result<Dir> open_parent(std::string_view path, std::string* final_name) {
    auto split = split_path(path);
    if (!split) return fail(split.error());
    if (final_name != nullptr) *final_name = split->name;
    return Dir::open(split->parent);
}

}  // namespace

Result<void> flush(int fd) {
    while (sys::fsync(fd) != 0) {
        // Only an interruption is repeated. After a real write-back error the kernel may drop the
        // dirty state of the pages, so a later fsync could succeed although the data never
        // arrived.
        if (errno != EINTR) return fail_errno();
    }
    return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = sys::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return fail(Error::Io);
        // A write may take only part of the bytes; the next round goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
    const ssize_t n = sys::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail_errno();
    return static_cast<std::size_t>(n);
}

Result<void> seek_start(int fd) {
    if (sys::lseek(fd, 0, SEEK_SET) != 0) return fail_errno();
    return {};
}

Result<std::uint64_t> available_space(std::string_view path) {
    auto normalised = absolute(path);
    if (!normalised) return fail(normalised.error());
    struct statvfs st {};
    if (sys::statvfs(normalised->c_str(), &st) != 0) return fail_errno();
    const std::uint64_t fragment = st.f_frsize;
    // f_bavail leaves out the blocks reserved for the superuser, unlike f_bfree.
    const std::uint64_t blocks = st.f_bavail;
    // Divides instead of multiplying, as the product could wrap to a small number. With 4096-byte
    // fragments, 2^52 blocks or more saturate. The zero test guards the division, and a zero
    // fragment then gives 0 bytes.
    if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return fragment * blocks;
}

Result<UniqueFd> read_regular(std::string_view path) {
    std::string file_name;
    auto parent = open_parent(path, &file_name);
    if (!parent) return fail(parent.error());
    return parent->open_file(file_name, OpenMode::Read);
}

Result<UniqueFd> private_input(std::string_view path) {
    std::string file_name;
    auto parent = open_parent(path, &file_name);
    if (!parent) return fail(parent.error());
    auto fd = parent->open_file(file_name, OpenMode::Read);
    if (!fd) return fail(fd.error());
    // Both checks below read open descriptors, so they judge the very directory and file that were
    // opened, whatever the paths name by now.
    auto parent_status = detail::status(parent->fd());
    if (!parent_status) return fail(parent_status.error());
    if (!detail::is_private_mode(*parent_status)) return fail(Error::Unsafe);
    auto file_status = detail::status(fd->get());
    if (!file_status) return fail(file_status.error());
    if (!detail::is_private_mode(*file_status) || !detail::owned_by_us(*file_status)) {
        return fail(Error::Unsafe);
    }
    return fd;
}

Result<UniqueFd> private_output(std::string_view path) {
    std::string file_name;
    auto parent = open_parent(path, &file_name);
    if (!parent) return fail(parent.error());
    // The directory is checked before anything is created, so a refusal leaves no file behind.
    auto parent_status = detail::status(parent->fd());
    if (!parent_status) return fail(parent_status.error());
    if (!detail::is_private_mode(*parent_status) || !detail::owned_by_us(*parent_status)) {
        return fail(Error::Unsafe);
    }
    // The new directory entry is not flushed here; a caller that needs it to survive a crash
    // flushes the directory, as signal_cancel does.
    return parent->open_file(file_name, OpenMode::CreateNew);
}

Result<std::vector<std::uint8_t>> read_private_bounded(std::string_view path, std::uint64_t limit) {
    auto fd = private_input(path);
    if (!fd) return fail(fd.error());
    auto st = detail::status(fd->get());
    if (!st) return fail(st.error());
    // An early refusal that saves reading a file already too large. The count in the loop still
    // holds the limit if the file grows after this.
    if (static_cast<std::uint64_t>(st->st_size) > limit) return fail(Error::ArchiveLimit);
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> buffer(CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        auto n = read_some(fd->get(), buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (!add_within(total, *n, limit)) return fail(Error::ArchiveLimit);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
    return bytes;
}

Result<void> create_private_directory(std::string_view path) {
    std::string dir_name;
    auto parent = open_parent(path, &dir_name);
    if (!parent) return fail(parent.error());
    // The umask can only take bits away from 0700, so the new directory is never open to group or
    // others. An existing name fails instead of being accepted; ensure_directory therefore calls
    // this only for paths it found missing.
    if (sys::mkdirat(parent->fd(), dir_name.c_str(), 0700) != 0) return fail_errno();
    return parent->sync();
}

// Climbs from the target to the nearest directory that opens, then creates the missing ones
// downwards. With only /a present, /a/b/c collects /a/b/c and /a/b, and the reverse loop makes
// /a/b first. New directories get 0700 whatever `private_directory` says; the flag only decides
// whether the target's group and other bits are checked at the end.
Result<void> ensure_directory(std::string_view path, bool private_directory) {
    auto target = absolute(path);
    if (!target) return fail(target.error());
    std::vector<std::string> missing;
    std::string current = *target;
    for (;;) {
        auto opened = Dir::open(current);
        if (opened) break;
        // A missing directory arrives as Io, so only that error may lead further up.
        if (opened.error() != Error::Io) return fail(opened.error());
        struct stat st {};
        // Io also stands for a link, a plain file or a denied lookup. Only ENOENT here shows that
        // the path is missing; anything else stops before a directory is made.
        if (sys::fstatat(AT_FDCWD, current.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT) {
            return fail(Error::Io);
        }
        if (current == "/") return fail(Error::Unsafe);
        missing.push_back(current);
        auto split = split_path(current);
        if (!split) return fail(Error::Unsafe);
        current = split->parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto r = create_private_directory(*it); !r) return r;
    }
    // Opened again even when nothing was created, since a directory that was already there must
    // pass the owner check too.
    auto dir = Dir::open(*target);
    if (!dir) return fail(dir.error());
    auto st = detail::status(dir->fd());
    if (!st) return fail(st.error());
    if (!detail::owned_by_us(*st)) return fail(Error::Unsafe);
    if (private_directory && !detail::is_private_mode(*st)) return fail(Error::Unsafe);
    return {};
}

Result<void> write_private_state(std::string_view path, std::string_view temporary_name,
                                 std::span<const std::uint8_t> bytes) {
    if (bytes.size() > STATE_FILE_LIMIT) return fail(Error::ArchiveLimit);
    std::string final_name;
    auto parent = open_parent(path, &final_name);
    if (!parent) return fail(parent.error());
    // A single component keeps the temporary file in the directory of the final one, where the
    // rename below needs it.
    auto temporary = name(temporary_name);
    if (!temporary) return fail(temporary.error());
    // Created exclusively, so two writers using the same temporary name cannot mix their bytes:
    // the second gets DestinationExists.
    auto fd = private_output(join_path(parent->path(), *temporary));
    if (!fd) return fail(fd.error());
    if (auto r = write_all(fd->get(), bytes); !r) return r;
    // Must precede the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk, with the old state already replaced.
    if (auto r = flush(fd->get()); !r) return r;
    // Not exclusive, because replacing the previous state is the purpose; the rename also flushes
    // the directory.
    return parent->rename(*temporary, final_name, false);
}

// `fd` must still be open: that keeps its inode number from being reused, so an equal identity
// really means the same file.
void remove_created(std::string_view path, int fd) noexcept {
    auto identity = Identity::file(fd);
    if (!identity) return;
    std::string file_name;
    auto parent = open_parent(path, &file_name);
    if (!parent) return;
    parent->unlink_owned(file_name, *identity);
}

Result<Digest> hash_reader(int fd, std::uint64_t limit, const Cancellation& cancel) {
    return stream(fd_reader(fd), limit, cancel, -1);
}

Result<Digest> hash_reader(const ChunkReader& reader, std::uint64_t limit,
                           const Cancellation& cancel) {
    return stream(reader, limit, cancel, -1);
}

Result<Digest> copy_bounded(int source, int destination, const Cancellation& cancel) {
    // CIPHER_LIMIT is 1057 MiB: a source of exactly that size passes, and one byte more ends in
    // ArchiveLimit.
    return copy_stream(source, destination, CIPHER_LIMIT, cancel);
}

Result<Digest> file_digest(std::string_view path, std::uint64_t limit, const Cancellation& cancel) {
    auto fd = read_regular(path);
    if (!fd) return fail(fd.error());
    // Taken before the first read and compared after the last, so a digest is returned only if the
    // metadata stood still meanwhile. Without the pair, a write during hashing could give a digest
    // of a mixture that the file never held.
    auto before = stable_metadata(fd->get());
    if (!before) return fail(before.error());
    auto digest = hash_reader(fd->get(), limit, cancel);
    if (!digest) return digest;
    auto after = stable_metadata(fd->get());
    if (!after) return fail(after.error());
    if (*after != *before) return fail(Error::DigestChanged);
    return digest;
}

Result<Digest> private_copy(std::string_view source_path, std::string_view destination_path,
                            const Cancellation& cancel) {
    auto source = read_regular(source_path);
    if (!source) return fail(source.error());
    auto before = stable_metadata(source->get());
    if (!before) return fail(before.error());
    auto destination = private_output(destination_path);
    if (!destination) return fail(destination.error());
    // Gathers every failure after the destination exists into one result, so that a single place
    // below removes the partial copy. The returns above need no removal, as nothing has been
    // created by then.
    auto copied = [&]() -> Result<Digest> {
        auto digest = copy_bounded(source->get(), destination->get(), cancel);
        if (!digest) return digest;
        if (auto r = flush(destination->get()); !r) return fail(r.error());
        // Read only after the whole copy, so a change to the source at any point of it is caught.
        auto after = stable_metadata(source->get());
        if (!after) return fail(after.error());
        if (*after != *before) return fail(Error::DigestChanged);
        return digest;
    }();
    // The destination is still open here, as remove_created needs its descriptor to recognise the
    // file.
    if (!copied) remove_created(destination_path, destination->get());
    return copied;
}

Result<void> signal_cancel(std::string_view path) {
    auto marker = private_output(path);
    if (!marker) {
        if (marker.error() != Error::DestinationExists) return fail(marker.error());
        // An existing marker counts only if it passes the private checks; its content is not read.
        auto existing = private_input(path);
        if (!existing) return fail(existing.error());
        return {};
    }
    static constexpr std::uint8_t kOne[] = {'1'};
    if (auto r = write_all(marker->get(), kOne); !r) return r;
    if (auto r = flush(marker->get()); !r) return r;
    auto parent = open_parent(path, nullptr);
    if (!parent) return fail(parent.error());
    // The flush above covers the marker's content; its name lasts through a crash only once the
    // directory is flushed as well.
    return parent->sync();
}

}  // namespace orvel::backup
