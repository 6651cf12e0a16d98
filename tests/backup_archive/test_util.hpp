/*
 * Small file helpers for the backup tests: a scratch directory that lives as long as its object,
 * repeatable pseudo-random bytes, and whole-file reading and writing.
 */
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace orvel::backup::test {

// A private scratch directory (mode 0700), removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvel-archive-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code, remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, while the other object may still use
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The same size and seed give the same bytes; each byte is the low one of a 64-bit draw.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed = 7) {
    std::vector<std::uint8_t> out(size);
    std::mt19937_64 rng(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                       mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from what is done.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    ::chmod(path.c_str(), mode);
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace orvel::backup::test
