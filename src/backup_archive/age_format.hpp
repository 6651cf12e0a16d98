#pragma once
// The pieces of the age v1 format with scrypt recipients: strict base64, the text header and the
// OpenSSL primitives it is built from. Internal to the archive module.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/backup_archive/archive.hpp"

namespace orvel::backup::age::detail {

inline constexpr std::string_view VERSION_LINE = "age-encryption.org/v1\n";
inline constexpr std::string_view SCRYPT_LABEL = "age-encryption.org/v1/scrypt";
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t CIPHER_CHUNK = STREAM_CHUNK + TAG_SIZE;
inline constexpr std::size_t FILE_KEY_SIZE = 16;
inline constexpr std::size_t NONCE_SIZE = 16;
inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t WRAPPED_KEY_SIZE = FILE_KEY_SIZE + TAG_SIZE;

// Standard alphabet, no padding. Decoding is canonical: no padding, no stray bits.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// scrypt of RFC 7914 with cost N (a power of two), block size r and parallelism p. With
// `memory`, the 128 * r * N bytes of working memory are given back on a thread of their own
// after the key is out and `memory` holds that thread (dropping it waits); without, before.
bool scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            std::uint64_t N, std::size_t r, std::size_t p, std::span<std::uint8_t> out,
            std::shared_ptr<void>* memory = nullptr);
// Which ROMix kernel scrypt runs: the fastest this processor has, or the SSE2 one every x86-64
// has (so that tests on an AVX-512 machine still check it).
enum class ScryptKernel { fastest, sse2 };
void use_scrypt_kernel(ScryptKernel kernel);
// scrypt(passphrase, label || salt, N = 2^work_factor, r = 8, p = 1) into a 32-byte key.
bool scrypt_key(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                int work_factor, std::span<std::uint8_t> out,
                std::shared_ptr<void>* memory = nullptr);
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::string_view info, std::span<std::uint8_t> out);
bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, 32> out);

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// ChaCha20-Poly1305 under one key with a fresh 12-byte nonce per message.
class ChunkCipher {
public:
    bool init(std::span<const std::uint8_t> key, bool encrypt);
    // `out` receives the ciphertext followed by the 16-byte tag.
    bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> plain,
              std::uint8_t* out);
    // `sealed` is ciphertext and tag; `out` receives sealed.size() - 16 bytes.
    bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> sealed,
              std::uint8_t* out);

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

// The STREAM nonce of chunk `counter`: an 11-byte big-endian counter and the last-chunk flag.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last);

// Header text for one scrypt stanza, up to and including "---" (what the MAC covers).
std::string header_mac_input(std::span<const std::uint8_t, SALT_SIZE> salt, int work_factor,
                             std::span<const std::uint8_t, WRAPPED_KEY_SIZE> wrapped_key);
// The whole header, MAC line included.
std::optional<std::string> compose_header(std::span<const std::uint8_t, SALT_SIZE> salt,
                                          int work_factor,
                                          std::span<const std::uint8_t, WRAPPED_KEY_SIZE> wrapped,
                                          std::span<const std::uint8_t> file_key);
std::size_t header_size(int work_factor);

struct Stanza {
    std::vector<std::string> args;  // args[0] is the type
    std::vector<std::uint8_t> body;
};

struct ParsedHeader {
    std::vector<Stanza> stanzas;
    std::size_t mac_input_size = 0;  // bytes through "---"
    std::size_t size = 0;            // bytes through the MAC line's line feed
    std::array<std::uint8_t, 32> mac{};
};

// Parses the header at the start of `bytes`; the rest of `bytes` may be payload. Fails with a
// fixed reason text.
std::expected<ParsedHeader, const char*> parse_header(std::span<const std::uint8_t> bytes);

struct ScryptStanza {
    std::array<std::uint8_t, SALT_SIZE> salt{};
    int work_factor = 0;
    std::array<std::uint8_t, WRAPPED_KEY_SIZE> wrapped{};
};
// The single scrypt stanza of a header; `max_work_factor` bounds what is accepted.
std::expected<ScryptStanza, const char*> scrypt_stanza(const ParsedHeader& header,
                                                       int max_work_factor);

}  // namespace orvel::backup::age::detail
