// Directory handles: opened by a path without symbolic links, re-validated before every use.
#include <linux/fs.h>
#include <unistd.h>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup {
namespace {

using detail::fail;
using detail::fail_errno;

// Kernels before 5.6 (and some sandboxes) have no openat2: walk the components instead, each
// opened relative to the last with O_NOFOLLOW, which refuses a link anywhere just the same.
Result<UniqueFd> walk_without_links(const std::string& path) {
    // O_PATH asks for no read permission, so folders that we may only pass through do not stop the
    // walk.
    UniqueFd current(sys::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!current) return fail_errno();
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        const bool last = end == path.size();
        // For "/a/b", "a" is opened with O_PATH, then "b", whose end equals the path size, with
        // O_RDONLY so that it can be flushed later. O_DIRECTORY matters beside O_NOFOLLOW: O_PATH
        // with O_NOFOLLOW alone would open a link itself instead of failing.
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(sys::openat(current.get(), part.c_str(), flags, 0));
        if (!next) return fail_errno();
        current = std::move(next);
        start = end + 1;
    }
    // The loop never runs for "/", as start 1 equals its size, so `current` is still the O_PATH
    // handle, which fsync rejects.
    if (path == "/") {
        UniqueFd root(sys::openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!root) return fail_errno();
        return root;
    }
    return current;
}

// `path` is already normalised by `absolute`.
Result<UniqueFd> open_directory_path(const std::string& path) {
    UniqueFd fd(sys::openat2_no_symlinks(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    // Only these two start the walk. Any other errno, such as ENOENT, is a final answer about the
    // path.
    if (errno == ENOSYS || errno == EPERM) return walk_without_links(path);
    return fail_errno();
}

Result<void> rename_without_flag_support(int dirfd, const char* from, const char* to) {
    struct stat st {};
    if (sys::fstatat(dirfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) {
        // A hard link cannot replace anything: it is the no-replace rename of files.
        if (sys::linkat(dirfd, from, to) != 0) return fail_errno();
        // The new name exists before the old one goes, so the file is never without a name. In
        // between its link count is 2, and open_file refuses it under either name.
        if (sys::unlinkat(dirfd, from, 0) != 0) return fail_errno();
        return {};
    }
    // Directories cannot be linked. A plain rename refuses a file or a non-empty directory as its
    // target, so after the check below the most it could replace is an empty directory made in
    // between, which holds nothing to lose.
    struct stat target {};
    if (sys::fstatat(dirfd, to, &target, AT_SYMLINK_NOFOLLOW) == 0) {
        return fail(Error::DestinationExists);
    }
    // Only ENOENT shows that the target is free; after any other failure its state is unknown and
    // nothing is moved.
    if (errno != ENOENT) return fail_errno();
    if (sys::renameat2(dirfd, from, to, 0) != 0) {
        if (errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) {
            return fail(Error::DestinationExists);
        }
        return fail_errno();
    }
    return {};
}

}  // namespace

Result<Identity> Identity::file(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return fail_errno();
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Read from the open descriptor, for comparing two moments. ctime is included because a program
// can set mtime back after a write, but that very call moves ctime. A changed mode or link count
// moves it too.
Result<StableMetadata> stable_metadata(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return fail_errno();
    return StableMetadata{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec};
}

Result<Dir> Dir::open(std::string_view path) {
    auto normalised = absolute(path);
    if (!normalised) return fail(normalised.error());
    auto fd = open_directory_path(*normalised);
    if (!fd) return fail(fd.error());
    // The identity comes from the descriptor just opened, not from a second look at the path, so
    // both describe the same directory.
    auto identity = Identity::file(fd->get());
    if (!identity) return fail(identity.error());
    return Dir(std::move(*normalised), *identity, std::move(*fd));
}

// Opens the stored path afresh and compares what it finds with the identity taken in open(). Every
// failure, even a plain I/O error, reads as RestoreRootChanged. Callers then work relative to fd_,
// so a path swapped after this check cannot lead them into another directory.
Result<void> Dir::revalidate() const {
    auto fd = open_directory_path(path_);
    if (!fd) return fail(Error::RestoreRootChanged);
    auto identity = Identity::file(fd->get());
    // fd_ keeps the original directory's inode in use, so its number cannot pass to a new
    // directory while this handle lives.
    if (!identity || *identity != identity_) return fail(Error::RestoreRootChanged);
    return {};
}

Result<UniqueFd> Dir::open_file(std::string_view file_name, OpenMode mode) const {
    if (auto r = revalidate(); !r) return fail(r.error());
    auto valid = name(file_name);
    if (!valid) return fail(valid.error());
    // name() allows a single component, so O_NOFOLLOW covers the whole of it. O_NOCTTY keeps a
    // terminal found there from becoming our controlling one.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    switch (mode) {
        case OpenMode::Read:
            // Non-blocking so that a planted FIFO cannot stall the open; it is refused below.
            flags |= O_RDONLY | O_NONBLOCK;
            break;
        case OpenMode::CreateNew:
            // O_EXCL turns an existing name into DestinationExists, which signal_cancel relies on
            // to detect an earlier marker.
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenMode::ReadWrite:
            flags |= O_RDWR | O_CREAT | O_NONBLOCK;
            break;
    }
    UniqueFd fd(sys::openat(fd_.get(), valid->c_str(), flags, 0600));
    if (!fd) return fail_errno();
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return fail_errno();
    // A second link would let the same data be changed under another name. A count of 0 is refused
    // as well: the file was removed between the open and this check.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(Error::Unsafe);
    return fd;
}

Result<std::optional<Identity>> Dir::root(std::string_view entry) const {
    if (auto r = revalidate(); !r) return fail(r.error());
    auto valid = name(entry);
    if (!valid) return fail(valid.error());
    struct stat st {};
    if (sys::fstatat(fd_.get(), valid->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An empty optional is a successful answer, "nothing there"; other failures must not be
        // mistaken for it.
        if (errno == ENOENT) return std::optional<Identity>();
        return fail(Error::Io);
    }
    if (!S_ISDIR(st.st_mode)) return fail(Error::RestoreRootChanged);
    return std::optional<Identity>(
        Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

Result<void> Dir::rename(std::string_view from, std::string_view to, bool exclusive) const {
    if (auto r = revalidate(); !r) return fail(r.error());
    auto source = name(from);
    if (!source) return fail(source.error());
    auto target = name(to);
    if (!target) return fail(target.error());
    // The plain form replaces an existing file in one step, so readers see the old or the new one;
    // write_private_state depends on that.
    if (!exclusive) {
        if (sys::renameat2(fd_.get(), source->c_str(), target->c_str(), 0) != 0) {
            return fail_errno();
        }
    } else if (sys::renameat2(fd_.get(), source->c_str(), target->c_str(), RENAME_NOREPLACE) != 0) {
        // Some file systems refuse the flag (EINVAL), overlayfs may answer EXDEV.
        if (errno != EINVAL && errno != EXDEV && errno != ENOSYS) return fail_errno();
        if (auto r = rename_without_flag_support(fd_.get(), source->c_str(), target->c_str()); !r) {
            return r;
        }
    }
    // The new name survives a crash only once the directory is flushed. An error from here comes
    // after the rename, so the entry has already moved.
    return flush(fd_.get());
}

// Does not revalidate: it flushes the directory held open, wherever its path leads by now.
Result<void> Dir::sync() const {
    return flush(fd_.get());
}

void Dir::unlink_owned(std::string_view file_name, Identity expected) const noexcept {
    auto fd = open_file(file_name, OpenMode::Read);
    if (!fd) return;
    auto identity = Identity::file(fd->get());
    if (!identity || *identity != expected) return;
    // open_file has already passed this text through name(), so the copy is only for the
    // terminating NUL that unlinkat needs.
    const std::string owned(file_name);
    if (sys::unlinkat(fd_.get(), owned.c_str(), 0) != 0) return;
    (void)flush(fd_.get());
}

}  // namespace orvel::backup
