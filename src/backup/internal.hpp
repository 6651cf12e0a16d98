#pragma once
// Pieces shared by the implementation files of the backup module; not part of its interface.
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "orvel/backup/backup.hpp"
#include "orvel/platform/sha256.hpp"

namespace orvel::backup::detail {

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(error);
}
// The current errno, mapped.
inline std::unexpected<Error> fail_errno() {
    return std::unexpected(error_from_errno(errno));
}

// Mode and owner of an open descriptor, for the private checks.
Result<struct stat> status(int fd);
bool is_private_mode(const struct stat& st) noexcept;
bool owned_by_us(const struct stat& st) noexcept;

}  // namespace orvel::backup::detail
