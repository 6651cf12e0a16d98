#pragma once
// Backup archives: the age v1 format (one scrypt passphrase recipient, binary, ChaCha20-Poly1305
// payload in 64 KiB chunks; OpenSSL, and scrypt of our own), and the operations that encrypt a
// backup payload with a proof, decrypt an archive for a restore and publish a proven archive
// without overwriting.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "orvel/backup/backup.hpp"
#include "orvel/common/secret.hpp"

namespace orvel::backup {

// Encrypts the payload into a new private archive and proves it by decrypting it again; returns
// the SHA-256 of the archive. The passphrase is wiped on every path.
Result<Digest> encrypt_verified_tar(std::string_view payload, std::string_view archive,
                                    SecretBuffer passphrase, const Digest& expected_payload_digest,
                                    const Cancellation& cancel);
// Decrypts a private archive whose SHA-256 is known into a new private file; returns the SHA-256
// of the plaintext written.
Result<Digest> decrypt_archive(std::string_view archive, std::string_view output,
                               SecretBuffer passphrase, const Digest& expected_cipher_digest,
                               const Cancellation& cancel);
// Copies a proven archive beside the destination, proves the copy and renames it into place;
// an existing destination is never replaced.
Result<void> publish_verified(std::string_view source, std::string_view destination,
                              std::string_view operation, const Digest& expected_cipher_digest,
                              const Cancellation& cancel);
// Succeeds when the age header's MAC line ends within the first 65,536 bytes; leaves the file at
// its start.
Result<void> bounded_header(int fd, const Cancellation& cancel);

}  // namespace orvel::backup

namespace orvel::backup::age {

inline constexpr int WORK_FACTOR = 18;  // log2 of the scrypt cost: written, and greatest read
inline constexpr std::size_t STREAM_CHUNK = 65'536;
inline constexpr std::size_t HEADER_LIMIT = 65'536;

struct Failure {
    enum class Kind : std::uint8_t { Crypto, System };
    Kind kind = Kind::Crypto;
    int error_number = 0;     // the errno of a System failure
    bool finishing = false;   // raised while writing the header or the last chunk
    const char* reason = "";  // a fixed text for diagnostics; never holds data
};
template <typename T>
using Outcome = std::expected<T, Failure>;

using Salt = std::array<std::uint8_t, 16>;

// A scrypt key computed ahead for a known salt, so that a reader can be prepared in parallel.
struct ScryptKey {
    Salt salt{};
    int work_factor = 0;
    SecretBuffer key;
    // The run's working memory, being given back on a thread of its own; dropping waits.
    std::shared_ptr<void> memory;
};
Outcome<ScryptKey> derive_scrypt_key(std::span<const std::uint8_t> passphrase, const Salt& salt,
                                     int work_factor);
// The key for the scrypt stanza of the archive open as `fd`, read by position.
Outcome<ScryptKey> derive_archive_key(int fd, std::span<const std::uint8_t> passphrase,
                                      int max_work_factor = WORK_FACTOR);

// Encrypts into an empty regular file, positioned writes from offset 0. Chunks are encrypted on
// worker threads and the plaintext is hashed on its own thread while the scrypt wrap runs; the
// header goes in last, at the front.
class Encryptor {
public:
    static Outcome<Encryptor> create(int fd, std::span<const std::uint8_t> passphrase,
                                     int work_factor = WORK_FACTOR);
    Outcome<void> write(std::span<const std::uint8_t> bytes);
    // Encrypts the last chunk and writes the header; the SHA-256 of all plaintext written.
    Outcome<Digest> finish();
    const Salt& salt() const;
    // Waits until the file key is wrapped and the memory of the wrap's scrypt run is given back,
    // so that a second derivation never holds its memory beside the first.
    void wait_wrapped() const;

    Encryptor(Encryptor&&) noexcept;
    Encryptor& operator=(Encryptor&&) noexcept;
    ~Encryptor();
    struct Impl;

private:
    explicit Encryptor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads an archive from a regular file by positioned reads; chunks are decrypted on worker
// threads ahead of the reader and handed out in order.
class Decryptor {
public:
    // Unwraps the file key and checks the header MAC. `precomputed` is used only when its salt
    // and work factor are those of the archive.
    static Outcome<Decryptor> open(int fd, std::span<const std::uint8_t> passphrase,
                                   int max_work_factor = WORK_FACTOR,
                                   const ScryptKey* precomputed = nullptr);
    // The next plaintext in stream order, valid until the next call; empty at the end.
    Outcome<std::span<const std::uint8_t>> next();
    // Up to out.size() bytes of plaintext; 0 at the end.
    Outcome<std::size_t> read(std::span<std::uint8_t> out);

    Decryptor(Decryptor&&) noexcept;
    Decryptor& operator=(Decryptor&&) noexcept;
    ~Decryptor();
    struct Impl;

private:
    explicit Decryptor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::backup::age

namespace orvel::backup {

// decrypt_archive with the passphrase's key derived ahead from a copy of the archive's header
// (scrypt is the slow step of opening); a key for another salt or work factor is not used.
Result<Digest> decrypt_archive(std::string_view archive, std::string_view output,
                               SecretBuffer passphrase, const Digest& expected_cipher_digest,
                               const Cancellation& cancel, const age::ScryptKey* key_ahead);

}  // namespace orvel::backup
