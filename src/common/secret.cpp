/*
 * Keeps secret bytes in a vector and routes destruction and move assignment through clear(), so
 * the memory is wiped before it is freed.
 */
#include "orvel/common/secret.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace orvel {

// A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not.
void secure_wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::size_t size) : bytes_(size, 0) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBuffer SecretBuffer::from_text(std::string_view text) {
    // Sized up front, because growing the vector would free earlier blocks without wiping them.
    SecretBuffer out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        out.bytes_[i] = static_cast<std::uint8_t>(text[i]);
    return out;
}

SecretBuffer::~SecretBuffer() {
    clear();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // The old secret must be wiped before the vector assignment releases its block.
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

std::string_view SecretBuffer::text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

void SecretBuffer::clear() {
    // Wipe the whole allocation, not just the used part.
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

}  // namespace orvel
