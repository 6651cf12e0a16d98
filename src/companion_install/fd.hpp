#pragma once
// Descriptor helpers of the store: opening without following links and the fault seam.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace companion_install::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Opens an absolute path refusing a symbolic link in any of its components (the errno on failure).
std::expected<UniqueFd, int> open_no_links(const std::filesystem::path& path, int flags,
                                           mode_t mode = 0);
// Opens `name` in `dir` without following a link there.
std::expected<UniqueFd, int> open_at(int dir, const char* name, int flags, mode_t mode = 0);
// fsync, retried while interrupted.
bool full_sync(int fd);
// True when the test seam asks this step to fail.
bool injected_failure(std::string_view step);

}  // namespace companion_install::detail
