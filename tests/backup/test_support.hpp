#pragma once
// Scratch directories and tree snapshots for the backup tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "orvel/backup/backup.hpp"

namespace orvel::backup::testing {

namespace fs = std::filesystem;

// A private scratch directory reached without symbolic links, removed at the end.
class Scratch {
public:
    explicit Scratch(const char* base = nullptr) {
        std::string root = base != nullptr ? base : "";
        if (root.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string pattern = root + "/orvel-backup-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        char real[PATH_MAX];
        if (::realpath(made, real) == nullptr) std::abort();
        path_ = real;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

private:
    std::string path_;
};

inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void make_dir(const std::string& path, mode_t mode = 0700) {
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below `root` by relative path: "d" for a directory, "f:<content>" for a file,
// "l:<target>" for a link.
using Snapshot = std::map<std::string, std::string>;
inline Snapshot snapshot(const std::string& root) {
    Snapshot out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root, ec).string();
        const auto st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            out[rel] = "l:" + fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "d";
        } else {
            out[rel] = "f:" + read_file(it->path().string());
        }
    }
    return out;
}

}  // namespace orvel::backup::testing
