/*
 * Wraps Linux file calls so that failures come back as errno values or a ReadError, and
 * descriptors are closed on every early return by UniqueFd. Bounded reading opens a path, checks
 * the descriptor and then reads it up to a limit. Replacing a file combines the temporary name,
 * the full write and the flush with a rename. Two operations fall back to older system calls when
 * the kernel lacks the newer one.
 */
#include "orvel/platform/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "orvel/platform/sys.hpp"

namespace orvel::platform {

namespace fs = std::filesystem;

// write() may take only part of the data: if it accepts 4 of 10 bytes, the remaining 6 go into the
// next call. On an error, part of the data may already be written.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = sys::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, int> sync(int fd) {
    // Linux has no stronger flush than fsync; a failed one is final, not retried.
    while (sys::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

// Flushes the directory's entries; a file's own fsync does not guarantee that its new name
// survives a crash.
std::expected<void, int> sync_directory(const fs::path& path) {
    UniqueFd dir(sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir) return std::unexpected(errno);
    return sync(dir.get());
}

// Reads from the current offset to the end of the file. Exactly limit bytes are accepted. The
// check follows the append, so memory can exceed the limit by at most one buffer.
std::expected<std::string, ReadError> read_bounded(int fd, std::uint64_t limit) {
    std::string out;
    char buffer[65'536];
    for (;;) {
        const ssize_t n = sys::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{ReadRefusal::System, errno});
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::unexpected(ReadError{ReadRefusal::TooLarge});
    }
}

std::expected<std::string, ReadError> read_file_bounded(const fs::path& path, std::uint64_t limit) {
    UniqueFd fd(sys::openat(AT_FDCWD, path.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd) {
        // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link, which is
        // reported like any other non-regular file.
        if (errno == ELOOP) return std::unexpected(ReadError{ReadRefusal::NotRegular});
        return std::unexpected(ReadError{ReadRefusal::System, errno});
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the check and the read concern the same file even if
    // the name is replaced meanwhile.
    if (sys::fstat(fd.get(), &st) != 0)
        return std::unexpected(ReadError{ReadRefusal::System, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadRefusal::NotRegular});
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return std::unexpected(ReadError{ReadRefusal::TooLarge});
    // A file that grows while it is read is bounded all the same.
    return read_bounded(fd.get(), limit);
}

std::expected<UniqueFd, int> open_at(int dir, const char* name, int flags, mode_t mode) {
    const int fd = sys::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

namespace {

// For /a/b/c it opens /, then a, then b as path-only handles, and c with the caller's flags.
// O_PATH needs no read permission on the directories passed through.
std::expected<UniqueFd, int> walk_without_links(const fs::path& path, int flags, mode_t mode) {
    // For kernels without openat2: one component at a time, none of them a link.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    // The path was "/" itself, so there is no last component to open.
    if (parts.empty()) {
        UniqueFd root(::open("/", flags | O_CLOEXEC, mode));
        if (!root) return std::unexpected(errno);
        return root;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(
            ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        // Closes the previous directory, which is no longer needed once its child is open.
        dir = std::move(next);
    }
    return open_at(dir.get(), parts.back().c_str(), flags, mode);
}

}  // namespace

std::expected<UniqueFd, int> open_no_links(const fs::path& path, int flags, mode_t mode) {
    if (!path.is_absolute()) return std::unexpected(EINVAL);
    const int fd = sys::openat2_no_symlinks(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return UniqueFd(fd);
    // Some sandboxes answer EPERM for a system call they do not know, so it is treated like
    // ENOSYS. Other errors, such as a link in the path, are final.
    if (errno == ENOSYS || errno == EPERM) return walk_without_links(path, flags, mode);
    return std::unexpected(errno);
}

std::expected<void, int> rename_no_replace(int dir, const char* from, const char* to) {
    if (sys::renameat2(dir, from, to, RENAME_NOREPLACE) == 0) return {};
    // EINVAL can mean that the file system does not support the flag.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // No renameat2 here: a link fails on an existing name just the same.
    if (sys::linkat(dir, from, to) != 0) return std::unexpected(errno);
    // Both names exist until this succeeds; if it fails, the error is returned with the target
    // already in place.
    if (sys::unlinkat(dir, from, 0) != 0) return std::unexpected(errno);
    return {};
}

// The process id separates processes and the counter separates calls within one, as in
// ".state.json.tmp-4242-0". Relaxed order is enough because only uniqueness matters.
fs::path temporary_beside(const fs::path& path) {
    static std::atomic<std::uint64_t> sequence{0};
    const std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                             "-" + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    return path.parent_path() / name;
}

// The temporary lives in the target's directory because a rename cannot cross file systems. Its
// bytes are flushed before the rename, or a crash could leave the final name on incomplete
// content. The result is a new file, so the old one's permissions are not carried over.
std::expected<void, int> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const std::string temp = temporary_beside(path).filename().string();
    UniqueFd dir(sys::openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir) return std::unexpected(errno);
    UniqueFd fd(sys::openat(dir.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno);
    auto done = write_all(fd.get(), bytes);
    if (done) done = sync(fd.get());
    fd.reset();
    if (done && sys::renameat2(dir.get(), temp.c_str(), name.c_str(), 0) != 0)
        done = std::unexpected(errno);
    // The first error is already stored in done, so a failing unlink cannot replace it.
    if (!done) {
        (void)::unlinkat(dir.get(), temp.c_str(), 0);
        return done;
    }
    // An error from here means the new content is in place but its name may not survive a crash.
    return sync(dir.get());
}

}  // namespace orvel::platform
