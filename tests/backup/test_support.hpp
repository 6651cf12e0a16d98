/*
 * Gives the backup tests a scratch directory that cleans up after itself, small file helpers,
 * fault descriptions for the system call seam, and snapshots that turn a tree into a comparable
 * map. The fault builders only fill in a description; a test hands it to the seam to take effect.
 * Snapshots read contents through the same file helper the tests use, so two trees are equal when
 * their paths, kinds and contents agree. Modes, owners and hard link counts are not part of that
 * comparison.
 */
#pragma once
// Scratch directories and tree snapshots for the backup tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "orvel/backup/backup.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup::testing {

namespace fs = std::filesystem;

// Faults for the seam.
inline sys::Fault counting(std::uint32_t calls) {
    // Selects the calls and leaves all other fields at their defaults; the other builders start
    // from this one and add what should happen.
    sys::Fault f;
    f.calls = calls;
    return f;
}
inline sys::Fault failing(std::uint32_t calls, std::uint64_t nth, int error, bool sticky = false) {
    sys::Fault f = counting(calls);
    f.nth = nth;
    f.error = error;
    f.sticky = sticky;
    return f;
}
inline sys::Fault killing(std::uint32_t calls, std::uint64_t nth) {
    sys::Fault f = counting(calls);
    f.nth = nth;
    f.kill = true;
    return f;
}
inline sys::Fault hooking(std::uint32_t calls, std::uint64_t nth, std::function<void()> before) {
    sys::Fault f = counting(calls);
    f.nth = nth;
    f.before = std::move(before);
    return f;
}

// A private scratch directory reached without symbolic links, removed at the end.
class Scratch {
public:
    explicit Scratch(const char* base = nullptr) {
        // A null or empty base falls back to TMPDIR, and to /tmp when that is unset or empty.
        std::string root = base != nullptr ? base : "";
        if (root.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        // mkdtemp writes the final name over the six X characters, so it needs a mutable buffer,
        // and its result points into this string.
        std::string pattern = root + "/orvel-backup-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        char real[PATH_MAX];
        // The temporary directory may itself be reached through a link; resolving it here keeps
        // links out of every path built from this one.
        if (::realpath(made, real) == nullptr) std::abort();
        path_ = real;
    }
    ~Scratch() {
        // This overload reports failure through the code instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

private:
    std::string path_;
};

// The mode is set after writing, so the umask does not affect it and an existing file gets it too.
inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// mkdir is subject to the umask, so chmod sets the exact mode. For a directory that already
// exists, just the mode changes.
inline void make_dir(const std::string& path, mode_t mode = 0700) {
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);
}

// Reports on a link itself, not its target, and gives 0 when nothing is there.
inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A dangling link counts as existing.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below `root` by relative path: "d" for a directory, "f:<content>" for a file,
// "l:<target>" for a link, "?" for anything else.
using Snapshot = std::map<std::string, std::string>;
inline void snapshot_into(const std::string& dir, const std::string& prefix, Snapshot& out) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        // Below "vault", the name "notes" becomes "vault/notes"; at the top there is no leading
        // slash.
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "d";
            snapshot_into(path, rel, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the length it returns bounds the string.
            out[rel] = "l:" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            out[rel] = "f:" + read_file(path);
        } else {
            out[rel] = "?";
        }
    }
    ::closedir(stream);
}

inline Snapshot snapshot(const std::string& root) {
    Snapshot out;
    struct stat st {};
    // A missing root gives the same empty map as an empty directory, so callers check existence
    // first where that matters.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    snapshot_into(root, "", out);
    return out;
}

}  // namespace orvel::backup::testing
