// Encryption with proof, decryption and publication of backup archives.
#include "orvel/backup_archive/archive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel/backup/side_hash.hpp"
#include "orvel/backup/sys.hpp"
#include "orvel/platform/sha256.hpp"

namespace orvel::backup {
namespace {

std::unexpected<Error> fail(Error error) {
    return std::unexpected(error);
}

// Adds `n` to `total`; false on overflow or past `limit`.
bool add_within(std::uint64_t& total, std::size_t n, std::uint64_t limit) {
    if (n > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += n;
    return total <= limit;
}

// Writing: crypto failures, and anything raised while finishing, are Authentication; a failed
// write of an earlier block is mapped like any system error. A full disk or quota is reported as
// such wherever it strikes, so that the user learns what to fix.
Error encrypt_failure(const age::Failure& f) {
    if (f.kind == age::Failure::Kind::Crypto) return Error::Authentication;
    const Error mapped = error_from_errno(f.error_number);
    if (mapped == Error::InsufficientSpace) return mapped;
    return f.finishing ? Error::Authentication : mapped;
}

// Streaming a decryption: only space, quota and "already exists" keep their own kinds.
Error decrypt_failure(Error mapped) {
    if (mapped == Error::InsufficientSpace || mapped == Error::DestinationExists) return mapped;
    return Error::Authentication;
}

Error decrypt_failure(const age::Failure& f) {
    if (f.kind == age::Failure::Kind::System)
        return decrypt_failure(error_from_errno(f.error_number));
    return Error::Authentication;
}

// A key derivation started ahead on its own thread; joined when dropped.
class KeyAhead {
public:
    KeyAhead() = default;
    template <typename F>
    explicit KeyAhead(F work) {
        start(std::move(work));
    }
    template <typename F>
    void start(F work) {
        thread_ = std::thread([this, work] { result_ = work(); });
    }
    KeyAhead(const KeyAhead&) = delete;
    KeyAhead& operator=(const KeyAhead&) = delete;
    ~KeyAhead() { wait(); }
    // The key, or null when it could not be derived (the reader then derives its own).
    const age::ScryptKey* get() {
        wait();
        return result_ && *result_ ? &**result_ : nullptr;
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    std::optional<age::Outcome<age::ScryptKey>> result_;
    std::thread thread_;
};

// Removes a file this operation created unless the operation succeeded.
class CreatedFile {
public:
    CreatedFile(std::string_view path, int fd) : path_(path), fd_(fd) {}
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;
    ~CreatedFile() {
        if (!kept_) remove_created(path_, fd_);
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_;
    bool kept_ = false;
};

// hash_reader over the decrypting stream, without copying: each decrypted block is hashed where
// it lies, 64 KiB at a time, with the cancel test before every piece and the limit on the running
// total. Stream failures are system errors here.
Result<Digest> hash_plaintext(age::Decryptor& decryptor, const Cancellation& cancel) {
    platform::Sha256 sha;
    if (!sha.ok()) return fail(Error::Io);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        auto block = decryptor.next();
        if (!block) {
            const auto& f = block.error();
            return fail(f.kind == age::Failure::Kind::System ? error_from_errno(f.error_number)
                                                             : Error::Io);
        }
        if (block->empty()) break;
        for (std::size_t at = 0; at < block->size(); at += CHUNK) {
            if (at > 0 && cancel.is_cancelled()) return fail(Error::Cancelled);
            const auto piece = block->subspan(at, std::min(CHUNK, block->size() - at));
            if (!add_within(total, piece.size(), PLAINTEXT_LIMIT)) return fail(Error::ArchiveLimit);
            sha.update(piece);
            if (!sha.ok()) return fail(Error::Io);
        }
    }
    const auto out = sha.finish();
    if (!out) return fail(Error::Io);
    return *out;
}

}  // namespace

Result<void> bounded_header(int fd, const Cancellation& cancel) {
    if (auto r = seek_start(fd); !r) return r;
    std::size_t line_length = 0;
    char line_start[4] = {};
    for (std::size_t read_bytes = 0; read_bytes < age::HEADER_LIMIT;) {
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        char byte = 0;
        const ssize_t n = sys::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return fail(Error::HeaderMissing);
        ++read_bytes;
        if (line_length < sizeof line_start) line_start[line_length] = byte;
        ++line_length;
        if (byte != '\n') continue;
        if (line_length >= 5 && std::string_view(line_start, 4) == "--- ") {
            return seek_start(fd);
        }
        line_length = 0;
    }
    return fail(Error::HeaderMissing);
}

// Steps of the proof: the archive as it is on disk, reopened by its path, decrypts to the
// expected payload; its digest is taken meanwhile and it stays unchanged throughout.
Result<Digest> prove_archive(std::string_view archive, const SecretBuffer& passphrase,
                             KeyAhead& proof_key, const Digest& expected_payload_digest,
                             const Cancellation& cancel) {
    auto reopened = private_input(archive);
    if (!reopened) return fail(reopened.error());
    auto archive_before = stable_metadata(reopened->get());
    if (!archive_before) return fail(archive_before.error());
    // The cipher digest is a pass of its own over the file; it runs beside the proof, from the
    // moment the file's metadata is recorded, so the proof's wait for its key is not lost.
    auto cipher_digest = std::async(std::launch::async, [path = std::string(archive), &cancel] {
        return file_digest(path, CIPHER_LIMIT, cancel);
    });
    auto proof = [&]() -> Result<Digest> {
        if (auto r = bounded_header(reopened->get(), cancel); !r) return fail(r.error());
        auto decryptor = age::Decryptor::open(reopened->get(), passphrase.view(), age::WORK_FACTOR,
                                              proof_key.get());
        if (!decryptor) return fail(Error::Authentication);
        return hash_plaintext(*decryptor, cancel);
    }();
    auto cipher = cipher_digest.get();
    if (!proof) return fail(proof.error());
    if (*proof != expected_payload_digest) return fail(Error::DigestChanged);
    if (!cipher) return fail(cipher.error());
    auto archive_after = stable_metadata(reopened->get());
    if (!archive_after) return fail(archive_after.error());
    if (*archive_after != *archive_before) return fail(Error::DigestChanged);
    return *cipher;
}

Result<Digest> encrypt_verified_tar(std::string_view payload, std::string_view archive,
                                    SecretBuffer passphrase, const Digest& expected_payload_digest,
                                    const Cancellation& cancel) {
    if (cancel.is_cancelled()) return fail(Error::Cancelled);
    auto input = private_input(payload);
    if (!input) return fail(input.error());
    auto input_before = stable_metadata(input->get());
    if (!input_before) return fail(input_before.error());
    auto output = private_output(archive);
    if (!output) return fail(output.error());
    CreatedFile created(archive, output->get());

    auto encryptor = age::Encryptor::create(output->get(), passphrase.view(), age::WORK_FACTOR);
    if (!encryptor) return fail(Error::Authentication);
    // The proof needs the same scrypt work again; it runs beside the rest of the encryption, from
    // the passphrase and the salt the archive will carry, but only once the wrap's own run has
    // ended and given its memory back: two runs side by side would hold twice 256 MiB. The proof
    // uses the key only for that salt.
    KeyAhead proof_key([&passphrase, &encryptor, salt = encryptor->salt()] {
        encryptor->wait_wrapped();
        return age::derive_scrypt_key(passphrase.view(), salt, age::WORK_FACTOR);
    });

    std::vector<std::uint8_t> buffer(CHUNK);
    std::uint64_t total = 0;
    if (cancel.is_cancelled()) return fail(Error::Cancelled);
    for (;;) {
        auto n = read_some(input->get(), buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (!add_within(total, *n, PLAINTEXT_LIMIT)) return fail(Error::ArchiveLimit);
        if (auto w = encryptor->write(std::span(buffer).first(*n)); !w) {
            return fail(encrypt_failure(w.error()));
        }
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
    }
    auto payload_digest = encryptor->finish();  // the payload's SHA-256, taken on its own thread
    if (!payload_digest) return fail(encrypt_failure(payload_digest.error()));
    // The flush runs beside the checks and the proof (which reads the page cache either way);
    // its failure is reported first, as if it had been waited for here.
    auto flushed = std::async(std::launch::async, [fd = output->get()] { return flush(fd); });
    const auto flush_failed = [&]() -> std::optional<Error> {
        auto r = flushed.get();
        return r ? std::nullopt : std::optional(r.error());
    };
    auto input_after = stable_metadata(input->get());
    if (!input_after) {
        if (auto e = flush_failed()) return fail(*e);
        return fail(input_after.error());
    }
    if (*payload_digest != expected_payload_digest || *input_after != *input_before) {
        if (auto e = flush_failed()) return fail(*e);
        return fail(Error::DigestChanged);
    }

    // Proof: the file as it is on disk decrypts to the expected payload.
    auto proven = prove_archive(archive, passphrase, proof_key, expected_payload_digest, cancel);
    passphrase.clear();
    if (auto e = flush_failed()) return fail(*e);
    if (!proven) return fail(proven.error());
    created.keep();
    return *proven;
}

Result<Digest> decrypt_archive(std::string_view archive, std::string_view output,
                               SecretBuffer passphrase, const Digest& expected_cipher_digest,
                               const Cancellation& cancel) {
    return decrypt_archive(archive, output, std::move(passphrase), expected_cipher_digest, cancel,
                           nullptr);
}

Result<Digest> decrypt_archive(std::string_view archive, std::string_view output,
                               SecretBuffer passphrase, const Digest& expected_cipher_digest,
                               const Cancellation& cancel, const age::ScryptKey* given_key) {
    if (cancel.is_cancelled()) return fail(Error::Cancelled);
    auto input = private_input(archive);
    if (!input) return fail(input.error());
    auto before = stable_metadata(input->get());
    if (!before) return fail(before.error());
    // scrypt is the slow step of opening; unless the caller derived the key already, it runs
    // while the whole file is hashed. Nothing of its result is used unless the digest and the
    // header check pass.
    KeyAhead key_ahead;
    if (given_key == nullptr) {
        key_ahead.start([&passphrase, fd = input->get()] {
            return age::derive_archive_key(fd, passphrase.view(), age::WORK_FACTOR);
        });
    }
    auto cipher = hash_reader(input->get(), CIPHER_LIMIT, cancel);
    if (!cipher) return fail(cipher.error());
    if (*cipher != expected_cipher_digest) return fail(Error::DigestChanged);
    if (auto r = bounded_header(input->get(), cancel); !r) return fail(r.error());

    auto out = private_output(output);
    if (!out) return fail(out.error());
    CreatedFile created(output, out->get());
    auto decryptor = age::Decryptor::open(input->get(), passphrase.view(), age::WORK_FACTOR,
                                          given_key != nullptr ? given_key : key_ahead.get());
    passphrase.clear();
    if (!decryptor) return fail(Error::Authentication);

    SideHash hash;
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        auto piece = decryptor->next();
        if (!piece) return fail(decrypt_failure(piece.error()));
        if (piece->empty()) break;
        // The cancel flag and the limit are tested chunk by chunk; the block is written whole.
        for (std::size_t at = 0; at < piece->size(); at += CHUNK) {
            if (cancel.is_cancelled()) return fail(Error::Cancelled);
            if (!add_within(total, std::min(CHUNK, piece->size() - at), PLAINTEXT_LIMIT)) {
                return fail(Error::ArchiveLimit);
            }
        }
        hash.submit(*piece);
        auto written = write_all(out->get(), *piece);
        hash.wait();  // the piece is released by the next read
        // The output failed, not the archive: its error is reported as it is.
        if (!written) return fail(written.error());
        // Start the write-back now so that the final flush has little left to wait for.
        (void)::sync_file_range(out->get(), static_cast<off_t>(total - piece->size()),
                                static_cast<off_t>(piece->size()), SYNC_FILE_RANGE_WRITE);
    }
    auto after = stable_metadata(input->get());
    if (!after) return fail(after.error());
    if (*after != *before) return fail(Error::DigestChanged);
    if (auto r = flush(out->get()); !r) return fail(r.error());
    auto digest = hash.finish();
    if (!digest) return fail(digest.error());
    created.keep();
    return *digest;
}

Result<void> publish_verified(std::string_view source, std::string_view destination,
                              std::string_view operation, const Digest& expected_cipher_digest,
                              const Cancellation& cancel) {
    if (auto r = operation_id(operation); !r) return r;
    if (cancel.is_cancelled()) return fail(Error::Cancelled);
    auto split = split_path(destination);
    if (!split) return fail(split.error());
    auto final_name = name(split->name);
    if (!final_name) return fail(final_name.error());
    auto dir = Dir::open(split->parent);
    if (!dir) return fail(dir.error());

    const std::string temporary = ".orvel-" + std::string(operation) + ".incomplete";
    auto temp = dir->open_file(temporary, OpenMode::CreateNew);
    if (!temp) return fail(temp.error());
    auto identity = Identity::file(temp->get());
    if (!identity) {
        // Without its identity the file cannot be removed safely; it stays under its telling name.
        return fail(identity.error());
    }
    bool published = false;
    struct Cleanup {
        const Dir& dir;
        const std::string& name;
        Identity identity;
        const bool& published;
        ~Cleanup() {
            if (!published) dir.unlink_owned(name, identity);
        }
    } cleanup{*dir, temporary, *identity, published};

    auto input = private_input(source);
    if (!input) return fail(input.error());
    auto source_before = stable_metadata(input->get());
    if (!source_before) return fail(source_before.error());
    auto copied = copy_bounded(input->get(), temp->get(), cancel);
    if (!copied) return fail(copied.error());
    if (*copied != expected_cipher_digest) return fail(Error::DigestChanged);
    if (auto r = flush(temp->get()); !r) return r;
    auto source_after = stable_metadata(input->get());
    if (!source_after) return fail(source_after.error());
    if (*source_after != *source_before) return fail(Error::DigestChanged);

    auto check = dir->open_file(temporary, OpenMode::Read);
    if (!check) return fail(check.error());
    auto check_identity = Identity::file(check->get());
    if (!check_identity) return fail(check_identity.error());
    if (*check_identity != *identity) return fail(Error::DigestChanged);
    auto check_before = stable_metadata(check->get());
    if (!check_before) return fail(check_before.error());
    auto rehashed = hash_reader(check->get(), CIPHER_LIMIT, cancel);
    if (!rehashed) return fail(rehashed.error());
    auto check_after = stable_metadata(check->get());
    if (!check_after) return fail(check_after.error());
    if (*rehashed != expected_cipher_digest || *check_after != *check_before) {
        return fail(Error::DigestChanged);
    }

    if (cancel.is_cancelled()) return fail(Error::Cancelled);
    // Exclusive: an existing destination is never replaced. After a rename whose directory
    // flush failed the temporary name is gone, so the clean-up finds nothing to remove.
    if (auto r = dir->rename(temporary, *final_name, true); !r) return r;
    published = true;
    return {};
}

}  // namespace orvel::backup
