/*
 * Wraps file system calls so that a chosen one can be made to fail, kill the process or run a hook
 * first. Each wrapper passes through gate() before the real call, and a failure made there looks
 * like a real one: the failure value with errno set. The gate reads process-wide globals that
 * arm() fills, so one fault is set at a time. counted() must be read before disarm(), which puts
 * the count back to zero.
 */
#include "orvel/backup/sys.hpp"

#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace orvel::backup::sys {
namespace {

std::atomic<std::uint32_t> g_calls{0};
// Counts from one; at zero no call is hit, though calls in the mask are still counted.
std::atomic<std::uint64_t> g_nth{0};
std::atomic<bool> g_kill{false};
std::atomic<int> g_error{0};
std::atomic<bool> g_sticky{false};
std::atomic<std::uint64_t> g_counted{0};
std::function<void()> g_before;

// Returns 0 to go ahead, or the errno the call must fail with.
int gate(Call call) noexcept {
    if ((g_calls.load(std::memory_order_relaxed) & call) == 0) return 0;
    const std::uint64_t n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t nth = g_nth.load(std::memory_order_relaxed);
    if (nth == 0) return 0;
    // With nth at 3, the first two matching calls pass and the third is hit. The fourth and later
    // ones pass again, unless sticky is set.
    if (n != nth && !(g_sticky.load(std::memory_order_relaxed) && n > nth)) return 0;
    if (g_before) {
        // The hook may change errno, so it is put back. The real call then goes ahead, and kill
        // and error are not looked at.
        const int saved = errno;
        g_before();
        errno = saved;
        return 0;
    }
    if (g_kill.load(std::memory_order_relaxed)) {
        ::kill(::getpid(), SIGKILL);
        // Ends the process even if the signal could not be sent; 137 is 128 + 9, the status a
        // shell shows for SIGKILL.
        std::_Exit(137);
    }
    return g_error.load(std::memory_order_relaxed);
}

#define ORVEL_SYS_GATE(call, failure)   \
    do {                                \
        if (const int e = gate(call)) { \
            errno = e;                  \
            return failure;             \
        }                               \
    } while (false)

}  // namespace

void arm(Fault fault) {
    // Switches the fault off while its parts are replaced; nth is stored last, once the rest is in
    // place.
    g_nth.store(0, std::memory_order_relaxed);
    g_before = std::move(fault.before);
    g_counted.store(0, std::memory_order_relaxed);
    g_kill.store(fault.kill, std::memory_order_relaxed);
    g_error.store(fault.error, std::memory_order_relaxed);
    g_sticky.store(fault.sticky, std::memory_order_relaxed);
    g_calls.store(fault.calls, std::memory_order_relaxed);
    g_nth.store(fault.nth, std::memory_order_seq_cst);
}

void disarm() noexcept {
    g_nth.store(0, std::memory_order_seq_cst);
    g_before = nullptr;
    g_calls.store(0, std::memory_order_relaxed);
    g_counted.store(0, std::memory_order_relaxed);
}

std::uint64_t counted() noexcept {
    return g_counted.load(std::memory_order_relaxed);
}

int openat2_no_symlinks(const char* path, int flags) {
    ORVEL_SYS_GATE(OpenPath, -1);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // Refuses a link in any part of the path, where O_NOFOLLOW would look at the last part only.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int openat(int dirfd, const char* name, int flags, mode_t mode) {
    // An open that may create a file counts as Create, so a fault can hit new files and leave
    // plain opens alone.
    ORVEL_SYS_GATE((flags & O_CREAT) != 0 ? Create : OpenAt, -1);
    return ::openat(dirfd, name, flags, mode);
}

int fstat(int fd, struct stat* st) {
    ORVEL_SYS_GATE(Stat, -1);
    return ::fstat(fd, st);
}

int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    ORVEL_SYS_GATE(Stat, -1);
    return ::fstatat(dirfd, name, st, flags);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
    ORVEL_SYS_GATE(MakeDir, -1);
    return ::mkdirat(dirfd, name, mode);
}

int unlinkat(int dirfd, const char* name, int flags) {
    ORVEL_SYS_GATE(Unlink, -1);
    return ::unlinkat(dirfd, name, flags);
}

int renameat2(int dirfd, const char* from, const char* to, unsigned int flags) {
    ORVEL_SYS_GATE(Rename, -1);
    // A plain rename needs no renameat2, which kernels before 3.15 lack.
    if (flags == 0) return ::renameat(dirfd, from, dirfd, to);
    return static_cast<int>(::syscall(SYS_renameat2, dirfd, from, dirfd, to, flags));
}

int linkat(int dirfd, const char* from, const char* to) {
    ORVEL_SYS_GATE(Link, -1);
    return ::linkat(dirfd, from, dirfd, to, 0);
}

int fsync(int fd) {
    ORVEL_SYS_GATE(Sync, -1);
    return ::fsync(fd);
}

ssize_t read(int fd, void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(Read, -1);
    return ::read(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(Write, -1);
    return ::write(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    ORVEL_SYS_GATE(Read, -1);
    return ::pread(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
    ORVEL_SYS_GATE(Write, -1);
    return ::pwrite(fd, buffer, size, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
    ORVEL_SYS_GATE(Seek, -1);
    return ::lseek(fd, offset, whence);
}

int flock(int fd, int operation) {
    ORVEL_SYS_GATE(Lock, -1);
    return ::flock(fd, operation);
}

int statvfs(const char* path, struct statvfs* out) {
    ORVEL_SYS_GATE(StatFs, -1);
    return ::statvfs(path, out);
}

ssize_t getdents(int fd, void* buffer, std::size_t size) {
    ORVEL_SYS_GATE(List, -1);
    // Fills the buffer with whole records of varying length and returns the bytes used; zero means
    // the end of the directory.
    return static_cast<ssize_t>(::syscall(SYS_getdents64, fd, buffer, size));
}

char* realpath(const char* path, char* resolved) {
    ORVEL_SYS_GATE(Resolve, nullptr);
    return ::realpath(path, resolved);
}

}  // namespace orvel::backup::sys
