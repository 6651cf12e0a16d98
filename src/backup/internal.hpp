#pragma once
// Pieces shared by the implementation files of the backup module; not part of its interface.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "orvel/backup/backup.hpp"

namespace orvel::backup::detail {

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(error);
}
// The current errno, mapped.
inline std::unexpected<Error> fail_errno() {
    return std::unexpected(error_from_errno(errno));
}

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    bool ok() const noexcept { return ok_; }
    void update(std::span<const std::uint8_t> bytes);
    Result<Digest> finish();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    bool ok_ = false;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// Mode and owner of an open descriptor, for the private checks.
Result<struct stat> status(int fd);
bool is_private_mode(const struct stat& st) noexcept;
bool owned_by_us(const struct stat& st) noexcept;

}  // namespace orvel::backup::detail
