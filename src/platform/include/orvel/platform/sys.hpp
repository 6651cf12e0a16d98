#pragma once
// The one seam through which modules make their file system calls. Each wrapper behaves like
// the system call it names (-1 and errno on failure). A test arms a fault: the Nth matching call
// fails with a chosen errno, or the process is killed right before it (SIGKILL), which is how the
// crash tests end a swap at each durable step.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace orvel::platform::sys {

// Kinds of calls, as bits so that a fault can select several.
enum Call : std::uint32_t {
    OpenPath = 1u << 0,  // open of an absolute path refusing every symbolic link (openat2)
    OpenAt = 1u << 1,    // open of a name relative to a directory, without creating
    Create = 1u << 2,    // open that may create (O_CREAT)
    Stat = 1u << 3,      // fstat, fstatat
    MakeDir = 1u << 4,
    Unlink = 1u << 5,
    Rename = 1u << 6,
    Link = 1u << 7,
    Sync = 1u << 8,
    Read = 1u << 9,    // read and pread
    Write = 1u << 10,  // write and pwrite
    Seek = 1u << 11,
    Lock = 1u << 12,
    StatFs = 1u << 13,
    List = 1u << 14,
    Resolve = 1u << 15,  // realpath
    RemoveTree = 1u << 16,
    Step = 1u << 17,  // a named step of a module, asked through `fail_step`
};
inline constexpr std::uint32_t kAllCalls = 0x3FFFF;
// The calls that change what is on disk or make it durable.
inline constexpr std::uint32_t kDurableCalls =
    Create | MakeDir | Unlink | Rename | Link | Sync | Write;

struct Fault {
    std::uint32_t calls = kAllCalls;  // which kinds count
    std::uint64_t nth = 0;            // 1-based among counted calls; 0 disarms
    bool kill = false;                // SIGKILL the process instead of failing the call
    int error = 5;                    // EIO
    bool sticky = false;              // every counted call from the Nth on fails
    // When set, the Nth call runs this first and then goes ahead normally (no failure, no kill):
    // lets a test change a file at a precise moment.
    std::function<void()> before;
    // With `kill`: a power cut rather than a crash of the process. From the arm on, the seam
    // records file data and directory entries (create, make directory, link, rename, unlink) not
    // yet made durable by an fsync of the file or of the directory that holds the entry; right
    // before the kill they are taken back, as the disk would have lost them.
    bool power_cut = false;
    // When set, only calls whose subject it accepts count: the path a call acts on (a descriptor's
    // path, joined with the name for calls relative to a directory), or the name of a step.
    // Called under a lock, also with nth = 0.
    std::function<bool(std::string_view subject)> when;
};

// Not thread-safe against calls in flight: arm before the operation under test starts. Calls
// from worker threads (the archive's positioned reads and writes) count like any other.
void arm(Fault fault);
void disarm() noexcept;
// Counted calls since the last arm (with nth = 0 this only counts).
std::uint64_t counted() noexcept;
// In power-cut mode: the files and entries below `path` (a directory) count as written but not
// yet flushed, as a tree that another process has just made; with `with_entry` the directory's
// own name in its parent too. Call after arm; without the power-cut mode this does nothing.
void assume_unflushed(const char* path, bool with_entry = true);
// In power-cut mode: the power goes now (what is not durable is lost, then SIGKILL).
[[noreturn]] void cut_power_now();

// Disarms when it goes out of scope.
struct ArmedFault {
    explicit ArmedFault(Fault fault) { arm(std::move(fault)); }
    ~ArmedFault() { disarm(); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;
};

// A fault on named steps: every step `fail` answers true for fails (EIO).
inline Fault failing_steps(std::function<bool(std::string_view step)> fail) {
    Fault fault;
    fault.calls = Step;
    fault.nth = 1;
    fault.sticky = true;
    fault.when = std::move(fail);
    return fault;
}

// For work done without the wrappers below: 0 to go ahead, else the errno the step must fail with.
int injected(Call call, std::string_view subject) noexcept;
// True when an armed fault makes the named step fail.
inline bool fail_step(std::string_view step) noexcept {
    return injected(Step, step) != 0;
}

int openat2_no_symlinks(const char* path, int flags, mode_t mode = 0);
int openat(int dirfd, const char* name, int flags, mode_t mode);
int fstat(int fd, struct stat* st);
int fstatat(int dirfd, const char* name, struct stat* st, int flags);
int mkdirat(int dirfd, const char* name, mode_t mode);
int unlinkat(int dirfd, const char* name, int flags);
int renameat2(int dirfd, const char* from, const char* to, unsigned int flags);
int linkat(int dirfd, const char* from, const char* to);
int fsync(int fd);
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* buffer, std::size_t size);
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int flock(int fd, int operation);
int statvfs(const char* path, struct statvfs* out);
// Raw directory entries (struct linux_dirent64) of an open directory, as getdents64.
ssize_t getdents(int fd, void* buffer, std::size_t size);
// realpath(3) into a buffer of PATH_MAX bytes.
char* realpath(const char* path, char* resolved);

}  // namespace orvel::platform::sys
