#pragma once
// Private file primitives of the backup code: every file the backup and restore runtime touches is
// reached through a directory handle opened by a path without symbolic links and re-validated
// before each use. Everything here blocks; nothing here logs. Every system call goes through the
// seam in sys.hpp, so tests can fail or end the process at any call.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/platform/fd.hpp"

namespace orvel::backup {

// ---- errors -------------------------------------------------------------------------------------

// The ordinal is the code the runtime reports; `error_text` gives the stable snake_case text.
enum class Error : std::uint8_t {
    Io = 0,
    InsufficientSpace = 1,
    Unsafe = 2,
    DestinationExists = 3,
    OperationBusy = 4,
    Cancelled = 5,
    ArchiveLimit = 6,
    HeaderMissing = 7,
    Authentication = 8,
    DigestChanged = 9,
    RecoveryStateInvalid = 10,
    GenerationChanged = 11,
    RestoreRootChanged = 12,
    StateConflict = 13,
};

template <typename T>
using Result = std::expected<T, Error>;

std::string_view error_text(Error error);
// Codes 1 to 12 read as their kind's text; every other code reads "native_io_failed".
std::string_view error_text_for_code(std::uint8_t code);
// ENOSPC/EDQUOT -> InsufficientSpace, EEXIST -> DestinationExists, anything else -> Io.
Error error_from_errno(int err);

// ---- limits -------------------------------------------------------------------------------------

inline constexpr std::size_t CHUNK = 65'536;
inline constexpr std::uint64_t PLAINTEXT_LIMIT = 1'107'296'256;  // worker payload + tar overhead
inline constexpr std::uint64_t CIPHER_LIMIT = PLAINTEXT_LIMIT + 1'048'576;
inline constexpr std::size_t STATE_FILE_LIMIT = 65'536;

// ---- cancellation -------------------------------------------------------------------------------

// The cancel flag of one operation; operations here only read it.
class Cancellation {
public:
    void cancel() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// ---- descriptors and identities -----------------------------------------------------------------

using platform::UniqueFd;

struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    static Result<Identity> file(int fd);
    friend bool operator==(const Identity&, const Identity&) = default;
};

// Proves that a file did not change between two moments.
struct StableMetadata {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    friend bool operator==(const StableMetadata&, const StableMetadata&) = default;
};
Result<StableMetadata> stable_metadata(int fd);

// ---- names and paths ----------------------------------------------------------------------------

// One path component: not empty, not "." or "..", no '/' or NUL. Else Unsafe.
Result<std::string> name(std::string_view component);
// An absolute path without ".." or NUL, normalised ("." and empty components dropped). Else Unsafe.
Result<std::string> absolute(std::string_view path);
// The 36-byte lower-case 8-4-4-4-12 form. Else Unsafe.
Result<void> operation_id(std::string_view text);
// The normalised parent and final name of an absolute path; Unsafe without either.
struct SplitPath {
    std::string parent;
    std::string name;
};
Result<SplitPath> split_path(std::string_view path);
std::string join_path(std::string_view directory, std::string_view name);

// The real path of the deepest existing ancestor of `path` (symbolic links above it resolved once),
// with the not yet existing rest appended unchanged. The final component is never resolved, so a
// data root that is itself a link stays refused. For the folder holding the data root at start-up,
// so that a home folder reached through a link (/home -> /var/home) does not stop the application.
Result<std::string> resolve_anchor(std::string_view path);

// ---- directory handles --------------------------------------------------------------------------

enum class OpenMode : std::uint8_t {
    Read,       // read-only
    CreateNew,  // write-only, create, exclusive, mode 0600
    ReadWrite,  // read and write, created with mode 0600 when missing
};

class Dir {
public:
    // Opens an absolute path with no symbolic link in any component.
    static Result<Dir> open(std::string_view path);

    // Each of these first proves the handle still names its path (else RestoreRootChanged).
    // The file must be regular with exactly one link (else Unsafe).
    Result<UniqueFd> open_file(std::string_view file_name, OpenMode mode) const;
    // Missing, or a directory's identity; a file or link there is RestoreRootChanged.
    Result<std::optional<Identity>> root(std::string_view entry) const;
    // Within this directory; `exclusive` never replaces an existing target. Flushes the directory.
    Result<void> rename(std::string_view from, std::string_view to, bool exclusive) const;
    Result<void> sync() const;
    // Best effort: removes the name only if it is still the regular file (dev, ino).
    void unlink_owned(std::string_view file_name, Identity expected) const noexcept;

    Result<void> revalidate() const;
    const std::string& path() const noexcept { return path_; }
    Identity identity() const noexcept { return identity_; }
    int fd() const noexcept { return fd_.get(); }

private:
    Dir(std::string path, Identity identity, UniqueFd fd)
        : path_(std::move(path)), identity_(identity), fd_(std::move(fd)) {}
    std::string path_;
    Identity identity_;
    UniqueFd fd_;
};

// ---- files --------------------------------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// Fills the buffer with up to its size; 0 at the end of the input.
using ChunkReader = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// A regular file with one link anywhere, owned by anyone, reached without symbolic links.
Result<UniqueFd> read_regular(std::string_view path);
// As read_regular, and the file and its directory have no group/other bits and belong to us.
Result<UniqueFd> private_input(std::string_view path);
// A new file (exclusive, 0600) in a directory that is ours and private. Never overwrites.
Result<UniqueFd> private_output(std::string_view path);
Result<std::vector<std::uint8_t>> read_private_bounded(std::string_view path, std::uint64_t limit);
Result<void> create_private_directory(std::string_view path);
Result<void> ensure_directory(std::string_view path, bool private_directory);
// Durable replacement of a small private file through `temporary_name` beside it.
Result<void> write_private_state(std::string_view path, std::string_view temporary_name,
                                 std::span<const std::uint8_t> bytes);
// Best effort: removes `path` only if it is still the file open as `fd`.
void remove_created(std::string_view path, int fd) noexcept;

Result<Digest> hash_reader(int fd, std::uint64_t limit, const Cancellation& cancel);
Result<Digest> hash_reader(const ChunkReader& reader, std::uint64_t limit,
                           const Cancellation& cancel);
// Copies at most CIPHER_LIMIT bytes; the digest is of the bytes copied.
Result<Digest> copy_bounded(int source, int destination, const Cancellation& cancel);
Result<Digest> file_digest(std::string_view path, std::uint64_t limit, const Cancellation& cancel);
Result<Digest> private_copy(std::string_view source_path, std::string_view destination_path,
                            const Cancellation& cancel);
// Leaves the durable cancel marker; a second call finds it and succeeds.
Result<void> signal_cancel(std::string_view path);

// ---- trees --------------------------------------------------------------------------------------

// The most entries (files and folders together) a tree may hold to be swapped into place.
inline constexpr std::uint64_t TREE_ENTRY_LIMIT = 10'000;

struct TreeWalk {
    bool flush = false;                    // flush every file, every folder and the parent
    const Cancellation* cancel = nullptr;  // tested before every folder and entry when given
};
// What a restore may swap into place: `path` is a private folder of ours holding only folders and
// regular files with one link each, at most TREE_ENTRY_LIMIT entries and PLAINTEXT_LIMIT bytes of
// files, none of which changes while it is walked. ArchiveLimit past a limit, Unsafe for any other
// kind of entry (a symbolic link, a device, a pipe, a socket) or a file with a second link.
Result<void> check_tree(std::string_view path, const TreeWalk& how);
// Best effort: removes the folder `entry` of `parent` with everything below it, when it is a
// folder of ours on the parent's file system; never follows a link and never leaves that file
// system. True when the entry is gone (or was never there).
bool remove_tree(const Dir& parent, std::string_view entry) noexcept;

// ---- small helpers shared with the archive code -------------------------------------------------

// The full flush of a file or directory; interrupted calls are repeated, a failure is final.
Result<void> flush(int fd);
// Writes every byte; interrupted writes are repeated.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
// One read of up to the buffer's size; 0 at the end. An interrupted read is Io.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);
Result<void> seek_start(int fd);
// Bytes available to an unprivileged user on the file system holding `path`, saturating.
Result<std::uint64_t> available_space(std::string_view path);

}  // namespace orvel::backup
