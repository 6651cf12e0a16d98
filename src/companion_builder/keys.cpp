/*
 * Turns hexadecimal text or a raw 32-byte seed into Ed25519 keys, and signs messages with the
 * private one. A signing key from the environment passes through the hex decoder and then
 * from_seed, which derives the public half. A public key uses the same decoder and is then tried
 * against a temporary trust store. Failures are reported as InvalidKey, whatever the cause.
 */
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "orvel/common/secret.hpp"
#include "orvel/companion_builder/companion_builder.hpp"

namespace companion_builder {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t key_bytes = 32;

// The crypto library keeps its copy of the secret in wiped storage as well.
Pkey private_key_of(std::span<const std::uint8_t> seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Gives -1 for anything but a hexadecimal digit; 'b' and 'B' both give 11.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 digits of either case, nothing trimmed; decoded straight into `out`.
bool decode_key_hex(std::string_view hex, std::span<std::uint8_t, key_bytes> out) {
    // The length test keeps the indexing below in range and also refuses a "0x" prefix or a
    // trailing line feed.
    if (hex.size() != 2 * key_bytes) return false;
    for (std::size_t i = 0; i < key_bytes; ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        // Tested before the shift, so -1 never reaches it; "3f" gives (3 << 4) | 15 = 63. On
        // false, `out` may already hold the earlier digits.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

// Defined only here, so the move operations and the destructor must also be defaulted in this
// file, where the type is complete.
struct SigningKey::Impl {
    orvel::SecretBuffer seed;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, const companion_package::Ed25519PublicKey& pub)
    : impl_(std::move(impl)), public_key_(pub) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != key_bytes) return std::unexpected(CliError::InvalidKey);
    auto impl = std::make_unique<Impl>(Impl{orvel::SecretBuffer(seed)});
    const Pkey key = private_key_of(impl->seed.view());
    companion_package::Ed25519PublicKey pub{};
    // Goes in as the room in `pub` and comes back as the number of bytes written.
    std::size_t length = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1 ||
        length != pub.size())
        return std::unexpected(CliError::InvalidKey);
    return SigningKey(std::move(impl), pub);
}

Result<std::array<std::uint8_t, 64>> SigningKey::sign(std::span<const std::uint8_t> message) const {
    const Pkey key = private_key_of(impl_->seed.view());
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // call.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size())
        return std::unexpected(CliError::InvalidKey);
    return signature;
}

Result<SigningKey> signing_key_from_hex(std::string_view hex) {
    // The digits are decoded straight into the secret buffer, with no plain array in between.
    orvel::SecretBuffer seed(key_bytes);
    if (!decode_key_hex(hex, std::span<std::uint8_t, key_bytes>(seed.data(), key_bytes)))
        return std::unexpected(CliError::InvalidKey);
    return SigningKey::from_seed(seed.view());
}

Result<SigningKey> signing_key_from_environment() {
    const char* value = std::getenv(std::string(signing_key_variable).c_str());
    // An unset variable fails here; an empty one fails the decoder's length test.
    if (value == nullptr) return std::unexpected(CliError::InvalidKey);
    return signing_key_from_hex(value);
}

Result<companion_package::Ed25519PublicKey> verifying_key_from_hex(std::string_view hex) {
    companion_package::Ed25519PublicKey key{};
    if (!decode_key_hex(hex, key)) return std::unexpected(CliError::InvalidKey);
    // The trust store admits only keys that decode as a point of the curve.
    companion_package::TrustStore probe;
    if (!probe.add("probe", key)) return std::unexpected(CliError::InvalidKey);
    return key;
}

}  // namespace companion_builder
