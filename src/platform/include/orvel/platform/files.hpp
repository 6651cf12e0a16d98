#pragma once
// File work every module shares: whole writes, bounded reads, durable replacement, renames that
// never replace and opens that never follow a link. Every call goes through the seam in sys.hpp,
// so a module's fault and crash tests reach these too. Errors are errno values.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orvel/platform/fd.hpp"

namespace orvel::platform {

// Writes every byte (retrying short writes and EINTR).
std::expected<void, int> write_all(int fd, std::string_view bytes);
inline std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_all(fd,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// fsync, retried while interrupted; a failed flush is final, never retried.
std::expected<void, int> sync(int fd);
// Opens the folder and flushes it.
std::expected<void, int> sync_directory(const std::filesystem::path& path);

enum class ReadRefusal : std::uint8_t {
    NotRegular,  // a link, a folder, a device or a FIFO
    TooLarge,    // more than the limit, also when the file grew while it was read
    System,      // the errno in `error`
};
struct ReadError {
    ReadRefusal refusal = ReadRefusal::System;
    int error = 0;
};
// Reads the rest of `fd`; more than `limit` bytes is TooLarge.
std::expected<std::string, ReadError> read_bounded(int fd, std::uint64_t limit);
// Reads a regular file without following a link at its final name and without blocking on a FIFO.
std::expected<std::string, ReadError> read_file_bounded(const std::filesystem::path& path,
                                                        std::uint64_t limit);

// Opens an absolute path refusing a symbolic link in any component (openat2 RESOLVE_NO_SYMLINKS;
// a component walk with O_NOFOLLOW where the kernel lacks openat2). Always O_CLOEXEC | O_NOFOLLOW.
std::expected<UniqueFd, int> open_no_links(const std::filesystem::path& path, int flags,
                                           mode_t mode = 0);
// Opens `name` in `dir` without following a link there (O_CLOEXEC | O_NOFOLLOW).
std::expected<UniqueFd, int> open_at(int dir, const char* name, int flags, mode_t mode = 0);

// Renames `from` to `to` in `dir` and fails with EEXIST if `to` exists. Where the file system lacks
// renameat2's no-replace flag, a hard link and an unlink keep the same guarantee.
std::expected<void, int> rename_no_replace(int dir, const char* from, const char* to);

// A fresh name beside `path` for a temporary: ".<name>.tmp-<pid>-<sequence>".
std::filesystem::path temporary_beside(const std::filesystem::path& path);
// Replaces `path` with `bytes`: an exclusive temporary beside it, written, flushed, renamed over
// it, and the folder flushed. A crash leaves the old file or the new one; a failure removes the
// temporary. The folder must exist.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                      mode_t mode = 0600);

}  // namespace orvel::platform
