// Whole trees: the walk that proves what a restore may swap into place, and the removal of trees
// and work folders that no longer serve anything.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup {
namespace {

using detail::fail;
using detail::fail_errno;

// One record of getdents64: d_ino (8), d_off (8), d_reclen (2), d_type (1), then the name.
struct RawEntry {
    std::size_t length;
    unsigned char type;
    std::string_view name;
};
// The name is measured up to its NUL, because the record length includes padding: the name "ab"
// needs 19 + 2 + 1 = 22 bytes but fills a record of 24. The view points into the listing buffer,
// so it must be used or copied before the next getdents.
RawEntry raw_entry(const std::uint8_t* record) {
    std::uint16_t length = 0;
    std::memcpy(&length, record + 16, sizeof length);
    return {length, record[18], std::string_view(reinterpret_cast<const char*>(record + 19))};
}

// The names of an open directory, "." and ".." left out; false when it cannot be listed.
bool list_names(int fd, std::vector<std::string>& out) {
    std::vector<std::uint8_t> listing(CHUNK);
    for (;;) {
        const ssize_t got = sys::getdents(fd, listing.data(), listing.size());
        if (got < 0) return false;
        if (got == 0) return true;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const RawEntry raw = raw_entry(listing.data() + at);
            // A zero length would keep the loop on the same record for ever.
            if (raw.length == 0) return false;
            at += raw.length;
            if (raw.name != "." && raw.name != "..") out.emplace_back(raw.name);
        }
    }
}

// What the walk saw when it first met a directory, kept so that a later visit can tell whether it
// was replaced or changed.
struct WalkedDir {
    std::string path;
    Identity identity;
    StableMetadata metadata;
};

// Opens a directory of the walk again and proves it is the one recorded.
Result<Dir> reopen_unchanged(const WalkedDir& walked) {
    auto dir = Dir::open(walked.path);
    // A directory that no longer opens is reported as changed too, since it did open when it was
    // recorded.
    if (!dir || dir->identity() != walked.identity) return fail(Error::DigestChanged);
    auto metadata = stable_metadata(dir->fd());
    if (!metadata) return fail(metadata.error());
    if (*metadata != walked.metadata) return fail(Error::DigestChanged);
    return dir;
}

constexpr int kDepthLimit = 512;

// Empties the directory open as `fd`; never follows a link and never enters another file system.
bool empty_directory(int fd, dev_t device, int depth) {
    // The top is depth 0, so depth 512 is still emptied and 513 is refused. This bounds both the
    // recursion and the descriptors, as each level keeps one open.
    if (depth > kDepthLimit) return false;
    std::vector<std::string> names;
    // All names are read before the first removal, so that removing entries cannot disturb the
    // listing.
    if (!list_names(fd, names)) return false;
    bool all = true;
    for (const auto& entry : names) {
        struct stat st {};
        if (sys::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished meanwhile counts as removed. Other errors make the result
            // false, but the loop goes on and removes what it can.
            all = all && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A different device means something is mounted here; it is left alone, and the tree
            // then counts as not emptied.
            if (st.st_dev != device) {
                all = false;
                continue;
            }
            // O_NOFOLLOW makes this fail if the directory was swapped for a link after the fstatat
            // above.
            UniqueFd sub(
                sys::openat(fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!sub || !empty_directory(sub.get(), device, depth + 1)) {
                all = false;
                continue;
            }
            sub.reset();
            if (sys::unlinkat(fd, entry.c_str(), AT_REMOVEDIR) != 0) all = false;
        } else if (sys::unlinkat(fd, entry.c_str(), 0) != 0) {
            all = all && errno == ENOENT;
        }
    }
    return all;
}

}  // namespace

// Walks down level by level, using work as both queue and record: each directory found is appended
// and reopened later, when it must still match its record. With flush set, a second pass goes back
// over the same list to sync the directories.
Result<void> check_tree(std::string_view path, const TreeWalk& how) {
    const auto cancelled = [&] { return how.cancel != nullptr && how.cancel->is_cancelled(); };
    const std::string top_path(path);
    auto top = Dir::open(top_path);
    if (!top) return fail(top.error());
    auto top_status = detail::status(top->fd());
    if (!top_status) return fail(top_status.error());
    if (!detail::is_private_mode(*top_status) || !detail::owned_by_us(*top_status)) {
        return fail(Error::Unsafe);
    }
    auto top_metadata = stable_metadata(top->fd());
    if (!top_metadata) return fail(top_metadata.error());

    std::vector<WalkedDir> work{{top->path(), top->identity(), *top_metadata}};
    std::uint64_t entries = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::uint8_t> listing(CHUNK);
    // Uses an index because push_back in the body may move the elements of work, which would break
    // a reference or iterator.
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (cancelled()) return fail(Error::Cancelled);
        auto dir = reopen_unchanged(work[i]);
        if (!dir) return fail(dir.error());
        for (;;) {
            const ssize_t got = sys::getdents(dir->fd(), listing.data(), listing.size());
            if (got < 0) return fail_errno();
            if (got == 0) break;
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const RawEntry raw = raw_entry(listing.data() + at);
                if (raw.length == 0) return fail(Error::Io);
                at += raw.length;
                const std::string_view entry = raw.name;
                if (entry == "." || entry == "..") continue;
                if (cancelled()) return fail(Error::Cancelled);
                // One count for the whole tree, not for each directory; the top itself is not
                // counted.
                if (++entries > TREE_ENTRY_LIMIT) return fail(Error::ArchiveLimit);
                unsigned char type = raw.type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    const std::string entry_name(entry);
                    if (sys::fstatat(dir->fd(), entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                        0) {
                        return fail_errno();
                    }
                    // Some file systems give no type in the listing. Whatever is neither directory
                    // nor regular file becomes DT_LNK here and so ends as Unsafe below, sockets
                    // and devices included.
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
                }
                if (type == DT_DIR) {
                    const std::string sub_path = join_path(work[i].path, entry);
                    auto sub = Dir::open(sub_path);
                    if (!sub) return fail(sub.error());
                    auto metadata = stable_metadata(sub->fd());
                    if (!metadata) return fail(metadata.error());
                    work.push_back({sub_path, sub->identity(), *metadata});
                } else if (type == DT_REG) {
                    auto file = dir->open_file(entry, OpenMode::Read);
                    if (!file) return fail(file.error());
                    auto before = stable_metadata(file->get());
                    if (!before) return fail(before.error());
                    // Compares with the room left, so the sum cannot wrap. With a limit of 100 and
                    // 70 used, a file of 40 is refused because 40 > 30; one of 30 still fits.
                    if (before->size > PLAINTEXT_LIMIT - std::min(total_bytes, PLAINTEXT_LIMIT) ||
                        total_bytes > PLAINTEXT_LIMIT) {
                        return fail(Error::ArchiveLimit);
                    }
                    total_bytes += before->size;
                    if (how.flush) {
                        if (auto r = flush(file->get()); !r) return r;
                    }
                    // Read again after the flush, so a file that was changed in between fails the
                    // check.
                    auto after = stable_metadata(file->get());
                    if (!after) return fail(after.error());
                    if (*after != *before) return fail(Error::DigestChanged);
                } else {
                    return fail(Error::Unsafe);
                }
            }
        }
    }
    if (!how.flush) return {};
    // Children always stand after their parent in work, so going backwards syncs each directory
    // after those inside it.
    for (std::size_t i = work.size(); i-- > 0;) {
        if (cancelled()) return fail(Error::Cancelled);
        auto dir = reopen_unchanged(work[i]);
        if (!dir) return fail(dir.error());
        if (auto r = dir->sync(); !r) return r;
    }
    // The entry that names the top lives in its parent, so the parent is synced last.
    auto split = split_path(top_path);
    if (!split) return fail(Error::Unsafe);
    auto parent = Dir::open(split->parent);
    if (!parent) return fail(parent.error());
    return parent->sync();
}

// True means that the entry is gone, even if it was never there. After false, part of the tree may
// already have been removed.
bool remove_tree(const Dir& parent, std::string_view entry) noexcept {
    try {
        if (!name(entry) || !parent.revalidate()) return false;
        const std::string entry_name(entry);
        struct stat st {};
        if (sys::fstatat(parent.fd(), entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode) || !detail::owned_by_us(st) ||
            st.st_dev != parent.identity().dev) {
            return false;
        }
        UniqueFd top(sys::openat(parent.fd(), entry_name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!top) return false;
        auto opened = detail::status(top.get());
        // Proves that the directory opened is the one whose owner and device were tested; one
        // swapped in between has another inode or device and is not emptied.
        if (!opened || opened->st_ino != st.st_ino || opened->st_dev != st.st_dev) return false;
        if (!empty_directory(top.get(), st.st_dev, 0)) return false;
        top.reset();
        return sys::unlinkat(parent.fd(), entry_name.c_str(), AT_REMOVEDIR) == 0;
    } catch (...) {
        // Building strings and vectors can throw, which must not leave a noexcept function.
        return false;
    }
}

}  // namespace orvel::backup
