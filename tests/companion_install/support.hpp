/*
 * Gives the store tests a temporary folder that cleans up after itself, plus small helpers to fill
 * it and look at it. A test makes a TempDir, writes files below it, runs store functions and
 * inspects the outcome. The inspecting helpers use lstat, so a link is reported as a link and not
 * as its target.
 */
#pragma once
// Temporary stores, packages written to disk and a look at what a store holds.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "orvel/companion_install/companion_install.hpp"
#include "package_fixture.hpp"

namespace companion_install::testing {

namespace fs = std::filesystem;
namespace pkg = companion_package::testing;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the temporary folder (canonical), removed with its contents, read-only
// parts included, at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvel-store-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = fs::canonical(pattern);
    }
    // Write permission comes back first, because entries can't be deleted from a read-only folder.
    // Errors are dropped, since a destructor should not throw.
    ~TempDir() {
        (void)make_directories_writable(path_);
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write " + path.string());
}

// A file that can't be opened reads as an empty string.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below `root` (relative), links and all, with its kind and size: a before/after view.
inline std::set<std::string> snapshot(const fs::path& root) {
    std::set<std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The inode makes a file that was replaced by an identical one show as a change. Sizes
        // count for regular files only.
        seen.insert(fs::relative(it->path(), root).string() + " " + std::to_string(st.st_mode) +
                    " " + std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + " " +
                    std::to_string(st.st_ino));
    }
    return seen;
}

// On Linux a symbolic link reports mode 0777, so a link in the tree makes this return true.
inline bool writable_anywhere(const fs::path& dir) {
    struct stat st {};
    ::lstat(dir.c_str(), &st);
    if (st.st_mode & 0222) return true;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ::lstat(it->path().c_str(), &st);
        if (st.st_mode & 0222) return true;
    }
    return false;
}

}  // namespace companion_install::testing
