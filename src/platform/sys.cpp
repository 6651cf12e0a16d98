/*
 * Passes file system calls through `gate`, which counts the calls an armed fault selects and lets
 * each go ahead, fails it, runs a hook before it or kills the process. `arm` sets the shared state
 * that `gate` reads, and `disarm` makes it let everything pass again. In power-cut mode wrappers
 * such as `openat`, `write` and `renameat2` also record, under one mutex, how to undo a change; a
 * successful `fsync` drops the records it settles, and `lose_unflushed` undoes the rest right
 * before the kill. The bookkeeping calls the system directly, so it is neither counted nor failed
 * itself.
 */
#include "orvel/platform/sys.hpp"

#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform::sys {
namespace {

// ---- power-cut bookkeeping (tests only: inactive unless armed so) -------------------------------

std::atomic<bool> g_power_cut{false};
// Guards `g_data` and `g_entries`. The helpers that read or add records expect the caller to hold
// it; `lose_unflushed` and `reset_power_cut` lock it themselves, so calling them with it held
// would deadlock.
std::mutex g_pc_mutex;

// A removed file or directory, with enough to make it again. For a directory `content` stays
// empty, since only an empty one can be removed or replaced by a rename.
struct Saved {
    bool directory = false;
    mode_t mode = 0600;
    std::string content;
};

// Data of one file as it was last made durable, with a descriptor to write it back through.
struct DurableData {
    // A duplicate this record owns. While it is open the inode stays alive, so its number cannot
    // be reused and the map key keeps meaning the same file.
    int fd = -1;
    std::string content;
};
std::map<std::pair<dev_t, ino_t>, DurableData> g_data;

// One change to a directory. `name` is the entry made or removed, or the source of a link or
// rename, whose new name is `to`.
struct EntryChange {
    enum Kind { Created, MadeDir, Linked, Unlinked, Renamed } kind;
    int dirfd;  // a duplicate, ours
    std::pair<dev_t, ino_t> dir;
    std::string name, to;
    std::optional<Saved> saved;  // what an unlink or a replacing rename removed
};
std::vector<EntryChange> g_entries;

std::optional<std::pair<dev_t, ino_t>> inode_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

std::string read_fd(int fd) {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The durable content of a file reached by name: what the bookkeeping holds, else what is there.
std::optional<Saved> save_entry(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    Saved saved;
    saved.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        saved.directory = true;
        return saved;
    }
    // A file written since its last flush would come back with its flushed content, not with what
    // it holds now.
    if (auto found = g_data.find({st.st_dev, st.st_ino}); found != g_data.end()) {
        saved.content = found->second.content;
        return saved;
    }
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    saved.content = read_fd(fd);
    ::close(fd);
    return saved;
}

// The directory is kept by a duplicate descriptor, so undoing still finds it after the caller
// closed its own or the directory was renamed.
void record_entry(EntryChange::Kind kind, int dirfd, const char* name, const char* to = "",
                  std::optional<Saved> saved = std::nullopt) {
    auto dir = inode_of(dirfd);
    if (!dir) return;
    g_entries.push_back(
        {kind, ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0), *dir, name, to, std::move(saved)});
}

// Before a file's data changes: keep what it holds now, unless already kept since its last flush.
void keep_data(int fd, std::optional<std::string> content = std::nullopt) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::pair key{st.st_dev, st.st_ino};
    // The first copy wins. Flushed "A", then written "B" and "C": the second write finds the key
    // and the copy stays "A".
    if (g_data.contains(key)) return;
    if (!content) {
        // The descriptor may be write-only: read through a fresh one.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        content = reader >= 0 ? read_fd(reader) : std::string();
        if (reader >= 0) ::close(reader);
    }
    // The duplicate shares the caller's access mode, so writing back needs a descriptor that was
    // opened for writing.
    g_data.emplace(key, DurableData{::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::move(*content)});
}

// A flushed directory settles the entries in it, a flushed file only its data. After create, write
// and fsync of the file alone, the `Created` record remains and a cut still removes the name.
void made_durable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::pair key{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) {
        std::erase_if(g_entries, [&](const EntryChange& change) {
            if (change.dir != key) return false;
            ::close(change.dirfd);
            return true;
        });
    } else if (auto found = g_data.find(key); found != g_data.end()) {
        ::close(found->second.fd);
        g_data.erase(found);
    }
}

void recreate(int dirfd, const std::string& name, const Saved& saved) {
    if (saved.directory) {
        (void)::mkdirat(dirfd, name.c_str(), saved.mode);
        return;
    }
    const int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, saved.mode);
    if (fd < 0) return;
    (void)!::write(fd, saved.content.data(), saved.content.size());
    ::close(fd);
}

// What a power cut leaves: every change not yet made durable is taken back, newest first.
void lose_unflushed() {
    std::lock_guard lock(g_pc_mutex);
    // For a new file t renamed over f, the list is Created t, Renamed t to f. Backwards: f is
    // renamed to t, f is made again from `saved`, then t is unlinked, which leaves the old f.
    for (auto change = g_entries.rbegin(); change != g_entries.rend(); ++change) {
        const int dirfd = change->dirfd;
        switch (change->kind) {
            case EntryChange::Created:
            case EntryChange::Linked:
                (void)::unlinkat(
                    dirfd,
                    (change->kind == EntryChange::Linked ? change->to : change->name).c_str(), 0);
                break;
            case EntryChange::MadeDir: {
                // Takes whatever is still inside too: entries that were flushed within have no
                // record of their own, yet they are lost with the directory that held them.
                std::error_code ignored;
                std::filesystem::remove_all(
                    "/proc/self/fd/" + std::to_string(dirfd) + "/" + change->name, ignored);
                break;
            }
            case EntryChange::Unlinked:
                if (change->saved) recreate(dirfd, change->name, *change->saved);
                break;
            case EntryChange::Renamed:
                (void)::renameat(dirfd, change->to.c_str(), dirfd, change->name.c_str());
                if (change->saved) recreate(dirfd, change->to, *change->saved);
                break;
        }
    }
    // Data goes last and through descriptors, so it reaches each file whatever name the entries
    // now have. A file whose name was flushed but not its data ends up with its kept content,
    // empty if it was new.
    for (const auto& [key, data] : g_data) {
        (void)::ftruncate(data.fd, 0);
        (void)!::pwrite(data.fd, data.content.data(), data.content.size(), 0);
    }
}

// Drops the records without undoing anything. Both arming and disarming use it, so changes
// recorded under one fault are not undone under the next.
void reset_power_cut() {
    std::lock_guard lock(g_pc_mutex);
    for (const auto& change : g_entries) ::close(change.dirfd);
    for (const auto& [key, data] : g_data) ::close(data.fd);
    g_entries.clear();
    g_data.clear();
}

bool tracking() noexcept {
    return g_power_cut.load(std::memory_order_relaxed);
}

std::atomic<std::uint32_t> g_calls{0};
std::atomic<std::uint64_t> g_nth{0};
std::atomic<bool> g_kill{false};
std::atomic<int> g_error{0};
std::atomic<bool> g_sticky{false};
std::atomic<std::uint64_t> g_counted{0};
std::function<void()> g_before;
std::atomic<bool> g_has_when{false};
std::mutex g_when_mutex;
std::function<bool(std::string_view)> g_when;

// What a call acts on, as a path: a descriptor's or a directory's path joined with the name.
struct Subject {
    int fd = -1;  // AT_FDCWD for the working directory
    const char* name = nullptr;
    std::string_view text;  // given as it stands (named steps)
};

// Linux names the open file behind a /proc/self/fd link, so a descriptor yields its path without
// the caller passing one. The result is empty when that cannot be read.
std::string path_of(int fd) {
    if (fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
    }
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

std::string subject_text(const Subject& subject) {
    if (subject.fd == -1 && subject.name == nullptr) return std::string(subject.text);
    // As in the system calls, an absolute name ignores the directory. Otherwise /d and "f" join to
    // /d/f; dots are not resolved.
    if (subject.name != nullptr && subject.name[0] == '/') return subject.name;
    std::string path = subject.fd == -1 ? std::string() : path_of(subject.fd);
    if (subject.name == nullptr) return path;
    return (std::filesystem::path(path) / subject.name).string();
}

bool accepted(const Subject& subject) noexcept {
    if (!g_has_when.load(std::memory_order_acquire)) return true;
    const std::string text = subject_text(subject);
    std::lock_guard lock(g_when_mutex);
    return !g_when || g_when(text);
}

// Returns 0 to go ahead, or the errno the call must fail with.
int gate(Call call, Subject subject = {}) noexcept {
    if ((g_calls.load(std::memory_order_relaxed) & call) == 0) return 0;
    if (!accepted(subject)) return 0;
    // Only calls that passed both filters reach the count. With nth 3, calls 1 and 2 go ahead, 3
    // is hit, and 4 goes ahead again unless the fault is sticky.
    const std::uint64_t n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t nth = g_nth.load(std::memory_order_relaxed);
    if (nth == 0) return 0;
    if (n != nth && !(g_sticky.load(std::memory_order_relaxed) && n > nth)) return 0;
    // The hook takes precedence over the kill and the error. The count has already moved on, so
    // calls the hook makes through the seam do not run it again unless the fault is sticky.
    if (g_before) {
        const int saved = errno;
        g_before();
        errno = saved;
        return 0;
    }
    if (g_kill.load(std::memory_order_relaxed)) {
        if (tracking()) lose_unflushed();
        ::kill(::getpid(), SIGKILL);
        std::_Exit(137);
    }
    return g_error.load(std::memory_order_relaxed);
}

// Returns from the wrapper itself, with the failure value of the call it stands for (nullptr for
// `realpath`, -1 elsewhere). The trailing arguments fill `Subject` in order, descriptor then name.
#define ORVEL_SYS_GATE(call, failure, ...)                    \
    do {                                                      \
        if (const int e = gate(call, Subject{__VA_ARGS__})) { \
            errno = e;                                        \
            return failure;                                   \
        }                                                     \
    } while (false)

}  // namespace

void arm(Fault fault) {
    // Zero first and the real number last, so that no fault fires while the other settings are
    // being changed.
    g_nth.store(0, std::memory_order_relaxed);
    reset_power_cut();
    g_power_cut.store(fault.power_cut, std::memory_order_relaxed);
    g_before = std::move(fault.before);
    {
        std::lock_guard lock(g_when_mutex);
        g_when = std::move(fault.when);
        g_has_when.store(static_cast<bool>(g_when), std::memory_order_release);
    }
    g_counted.store(0, std::memory_order_relaxed);
    g_kill.store(fault.kill, std::memory_order_relaxed);
    g_error.store(fault.error, std::memory_order_relaxed);
    g_sticky.store(fault.sticky, std::memory_order_relaxed);
    g_calls.store(fault.calls, std::memory_order_relaxed);
    g_nth.store(fault.nth, std::memory_order_seq_cst);
}

void disarm() noexcept {
    g_nth.store(0, std::memory_order_seq_cst);
    g_power_cut.store(false, std::memory_order_relaxed);
    reset_power_cut();
    g_before = nullptr;
    g_calls.store(0, std::memory_order_relaxed);
    {
        std::lock_guard lock(g_when_mutex);
        g_has_when.store(false, std::memory_order_release);
        g_when = nullptr;
    }
    // The count goes too, so `counted` must be read before this, or before an `ArmedFault` goes
    // out of scope.
    g_counted.store(0, std::memory_order_relaxed);
}

std::uint64_t counted() noexcept {
    return g_counted.load(std::memory_order_relaxed);
}

void cut_power_now() {
    if (tracking()) lose_unflushed();
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);
}

void assume_unflushed(const char* path, bool with_entry) {
    if (!tracking()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    std::lock_guard lock(g_pc_mutex);

    if (with_entry) {
        // The tree's own name in its parent: lost too until the parent is flushed.
        const fs::path top = fs::path(path).lexically_normal();
        const std::string parent = top.has_parent_path() ? top.parent_path().string() : "/";
        const int parent_fd = top.filename().empty()
                                  ? -1
                                  : ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent_fd >= 0) {
            record_entry(EntryChange::MadeDir, parent_fd, top.filename().c_str());
            ::close(parent_fd);
        }
    }

    // Parents before children, so that taking them back goes children first.
    std::vector<fs::path> folders{path};
    // By index, since the loop appends to `folders` and a reallocation would break iterators.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const int dirfd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) continue;
        for (const auto& entry : fs::directory_iterator(folders[i], ec)) {
            const std::string name = entry.path().filename().string();
            // `is_directory` follows links, so the second test keeps a link to a directory as a
            // plain entry and the walk stays inside the tree.
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
                record_entry(EntryChange::MadeDir, dirfd, name.c_str());
                folders.push_back(entry.path());
            } else {
                record_entry(EntryChange::Created, dirfd, name.c_str());
                // Read-write, because the kept duplicate must be able to truncate and write the
                // file.
                const int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    // Nothing of it counts as flushed: if only its folder is flushed later, a cut
                    // leaves the name with an empty file.
                    keep_data(fd, std::string());
                    ::close(fd);
                }
            }
        }
        ::close(dirfd);
    }
}

int injected(Call call, std::string_view subject) noexcept {
    return gate(call, Subject{.text = subject});
}

int openat2_no_symlinks(const char* path, int flags, mode_t mode) {
    ORVEL_SYS_GATE(OpenPath, -1, AT_FDCWD, path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // A kernel without openat2 answers ENOSYS here, and the fallback is left to the caller.
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int openat(int dirfd, const char* name, int flags, mode_t mode) {
    // The kinds exclude each other: with O_CREAT the call counts as `Create` even if the file
    // already exists.
    ORVEL_SYS_GATE((flags & O_CREAT) != 0 ? Create : OpenAt, -1, dirfd, name);
    if (!tracking() || (flags & (O_CREAT | O_TRUNC)) == 0)
        return ::openat(dirfd, name, flags, mode);
    std::lock_guard lock(g_pc_mutex);
    struct stat st {};
    const bool existed = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::optional<std::string> before;
    // Opening with O_TRUNC destroys the content, so it is copied first; it becomes a record only
    // once the open has succeeded.
    if (existed && (flags & O_TRUNC) != 0 && S_ISREG(st.st_mode)) {
        if (auto saved = save_entry(dirfd, name)) before = saved->content;
    }
    const int fd = ::openat(dirfd, name, flags, mode);
    if (fd < 0) return fd;
    const int saved_errno = errno;
    if (!existed) {
        record_entry(EntryChange::Created, dirfd, name);
        keep_data(fd, std::string());
    } else if (before) {
        keep_data(fd, std::move(before));
    }
    errno = saved_errno;
    return fd;
}

int fstat(int fd, struct stat* st) {
    ORVEL_SYS_GATE(Stat, -1, fd);
    return ::fstat(fd, st);
}

int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    ORVEL_SYS_GATE(Stat, -1, dirfd, name);
    return ::fstatat(dirfd, name, st, flags);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    ORVEL_SYS_GATE(MakeDir, -1, dirfd, name);
    const int r = ::mkdirat(dirfd, name, mode);
    if (r == 0 && tracking()) {
        std::lock_guard lock(g_pc_mutex);
        record_entry(EntryChange::MadeDir, dirfd, name);
    }
    return r;
}

int unlinkat(int dirfd, const char* name, int flags) {
    ORVEL_SYS_GATE(Unlink, -1, dirfd, name);
    if (!tracking()) return ::unlinkat(dirfd, name, flags);
    std::lock_guard lock(g_pc_mutex);
    // Must precede the removal: afterwards there is no name to read the content through.
    auto saved = save_entry(dirfd, name);
    const int r = ::unlinkat(dirfd, name, flags);
    if (r == 0) {
        const int saved_errno = errno;
        record_entry(EntryChange::Unlinked, dirfd, name, "", std::move(saved));
        errno = saved_errno;
    }
    return r;
}

int renameat2(int dirfd, const char* from, const char* to, unsigned int flags) {
    ORVEL_SYS_GATE(Rename, -1, dirfd, to);
    std::unique_lock<std::mutex> lock;
    std::optional<Saved> replaced;
    if (tracking()) {
        lock = std::unique_lock(g_pc_mutex);
        replaced = save_entry(dirfd, to);
    }
    // A plain rename needs no renameat2, which kernels before 3.15 lack.
    const int r = flags == 0
                      ? ::renameat(dirfd, from, dirfd, to)
                      : static_cast<int>(::syscall(SYS_renameat2, dirfd, from, dirfd, to, flags));
    // Asks the lock rather than `tracking()` again, so a record is added only if the replaced
    // entry was looked up under that same lock.
    if (r == 0 && lock.owns_lock()) {
        const int saved_errno = errno;
        record_entry(EntryChange::Renamed, dirfd, from, to, std::move(replaced));
        errno = saved_errno;
    }
    return r;
}

int linkat(int dirfd, const char* from, const char* to) {
    ORVEL_SYS_GATE(Link, -1, dirfd, to);
    const int r = ::linkat(dirfd, from, dirfd, to, 0);
    if (r == 0 && tracking()) {
        std::lock_guard lock(g_pc_mutex);
        record_entry(EntryChange::Linked, dirfd, from, to);
    }
    return r;
}

int fsync(int fd) {
    ORVEL_SYS_GATE(Sync, -1, fd);
    const int r = ::fsync(fd);
    // A failed flush keeps the records, so a cut still undoes those changes.
    if (r == 0 && tracking()) {
        std::lock_guard lock(g_pc_mutex);
        made_durable(fd);
    }
    return r;
}

ssize_t read(int fd, void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(Read, -1, fd);
    return ::read(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(Write, -1, fd);
    if (tracking()) {
        std::lock_guard lock(g_pc_mutex);
        // Comes before the write, as the old bytes may be gone after it. If the write then fails,
        // the copy does no harm.
        keep_data(fd);
    }
    return ::write(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    ORVEL_SYS_GATE(Read, -1, fd);
    return ::pread(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
    ORVEL_SYS_GATE(Write, -1, fd);
    if (tracking()) {
        std::lock_guard lock(g_pc_mutex);
        keep_data(fd);
    }
    return ::pwrite(fd, buffer, size, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
    ORVEL_SYS_GATE(Seek, -1, fd);
    return ::lseek(fd, offset, whence);
}

int flock(int fd, int operation) {
    ORVEL_SYS_GATE(Lock, -1, fd);
    return ::flock(fd, operation);
}

int statvfs(const char* path, struct statvfs* out) {
    // A filter sees a relative path joined to the working directory.
    ORVEL_SYS_GATE(StatFs, -1, AT_FDCWD, path);
    return ::statvfs(path, out);
}

ssize_t getdents(int fd, void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(List, -1, fd);
    return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buffer, size));
}

char* realpath(const char* path, char* resolved) {
    ORVEL_SYS_GATE(Resolve, nullptr, AT_FDCWD, path);
    return ::realpath(path, resolved);
}

}  // namespace orvel::platform::sys
