/*
 * Wraps an OpenSSL digest context so that errors gather in one flag: set-up and updates write
 * `ok_`, later steps do nothing once it is false, and the final step reports it as nullopt. The
 * one-shot functions and the descriptor version each feed one `Sha256` and finish it, so they
 * share that rule.
 */
#include "orvel/platform/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>

#include "orvel/platform/sys.hpp"

namespace orvel::platform {

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}
// Defaulted here and not in the header, because destroying or moving the pointer needs `Context`
// to be complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
    // An empty span is skipped, so its possibly null data pointer never reaches OpenSSL.
    if (ok_ && !bytes.empty())
        ok_ = EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) == 1;
}

void Sha256::update(std::string_view bytes) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        ok_ = false;
        return std::nullopt;
    }
    // Spends the object: a second finish gives nullopt and a late update is ignored.
    ok_ = false;
    return digest;
}

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::optional<Sha256Digest> sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::expected<Sha256Digest, int> sha256_fd(int fd) {
    Sha256 hash;
    std::uint8_t buffer[65'536];
    for (;;) {
        const ssize_t n = sys::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        hash.update(std::span(buffer, static_cast<std::size_t>(n)));
    }
    auto digest = hash.finish();
    if (!digest) return std::unexpected(EIO);
    return *digest;
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High nibble first: 0xA7 gives kDigits[10], then kDigits[7], so "a7".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

}  // namespace orvel::platform
