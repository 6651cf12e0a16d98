#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "companion_builder/companion_builder.hpp"
#include "orvel/common/secret.hpp"

namespace companion_builder {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr std::size_t key_bytes = 32;

// The crypto library keeps its copy of the secret in wiped storage as well.
Pkey private_key_of(std::span<const std::uint8_t> seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 digits of either case, nothing trimmed; decoded straight into `out`.
bool decode_key_hex(std::string_view hex, std::span<std::uint8_t, key_bytes> out) {
    if (hex.size() != 2 * key_bytes) return false;
    for (std::size_t i = 0; i < key_bytes; ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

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
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size())
        return std::unexpected(CliError::InvalidKey);
    return signature;
}

Result<SigningKey> signing_key_from_hex(std::string_view hex) {
    orvel::SecretBuffer seed(key_bytes);
    if (!decode_key_hex(hex, std::span<std::uint8_t, key_bytes>(seed.data(), key_bytes)))
        return std::unexpected(CliError::InvalidKey);
    return SigningKey::from_seed(seed.view());
}

Result<SigningKey> signing_key_from_environment() {
    const char* value = std::getenv(std::string(signing_key_variable).c_str());
    if (value == nullptr) return std::unexpected(CliError::InvalidKey);
    return signing_key_from_hex(value);
}

// RFC 8032 point decoding: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root that matches
// the sign bit.
bool is_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
    std::array<std::uint8_t, 32> y_bytes{};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    Bn d(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), t(BN_new()), exponent(BN_new());
    if (!ctx || !p || !y || !d || !u || !v || !x2 || !t || !exponent) return false;
    // p = 2^255 - 19
    if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666 mod p
    if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) ||
        !BN_set_word(t.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()))
        return false;
    // u = y^2 - 1, v = d y^2 + 1
    if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) ||
        !BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get()) ||
        !BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) ||
        !BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()))
        return false;
    if (BN_is_zero(v.get()) || !BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()))
        return false;
    if (BN_is_zero(x2.get())) return !x_odd;
    // Euler's criterion: x2 is a square when x2^((p-1)/2) = 1.
    if (!BN_copy(exponent.get(), p.get()) || !BN_sub_word(exponent.get(), 1) ||
        !BN_rshift1(exponent.get(), exponent.get()) ||
        !BN_mod_exp(t.get(), x2.get(), exponent.get(), p.get(), ctx.get()))
        return false;
    return BN_is_one(t.get());
}

Result<companion_package::Ed25519PublicKey> verifying_key_from_hex(std::string_view hex) {
    companion_package::Ed25519PublicKey key{};
    if (!decode_key_hex(hex, key) || !is_ed25519_point(key))
        return std::unexpected(CliError::InvalidKey);
    return key;
}

}  // namespace companion_builder
