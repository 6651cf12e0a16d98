#pragma once
// SHA-256 over OpenSSL's EVP interface: streaming, over bytes, over a file, and as hex.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    // False once OpenSSL refused the set-up or an update; `finish` then fails too.
    bool ok() const noexcept { return ok_; }
    void update(std::span<const std::uint8_t> bytes) noexcept;
    void update(std::string_view bytes) noexcept;
    // The digest, or nullopt when OpenSSL failed. Not to be updated after.
    std::optional<Sha256Digest> finish() noexcept;

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
    bool ok_ = false;
};

std::optional<Sha256Digest> sha256(std::string_view bytes);
std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
// The digest of the rest of an open file, read through the seam (an errno on failure, EIO when
// OpenSSL failed).
std::expected<Sha256Digest, int> sha256_fd(int fd);
// Lower-case hex, 64 characters.
std::string to_hex(const Sha256Digest& digest);

}  // namespace orvel::platform
