// Feeds arbitrary bytes to the archive reader as a file: header parsing, the scrypt stanza and,
// for inputs that get that far, the chunk stream.
//
// The header MAC and the chunks' tags would stop almost every mutation at the first check, so
// the mutator repairs most of them afterwards: it opens the scrypt stanza with the passphrase,
// writes the MAC of the mutated header and seals the mutated chunks again, as a writer with the
// passphrase would have. What the reader then refuses, its format rules refuse.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "age_format.hpp"
#include "orvel/backup_archive/archive.hpp"

namespace {

namespace detail = orvel::backup::age::detail;

constexpr std::uint8_t kPassphrase[] = {'f', 'u', 'z', 'z'};
// A tiny bound keeps scrypt cheap for stanzas the fuzzer makes valid.
constexpr int kMaxWorkFactor = 2;

// The mutated file as the passphrase's owner would have written it, or nothing when its stanza
// does not open with the passphrase.
std::optional<std::vector<std::uint8_t>> repaired(std::span<const std::uint8_t> bytes,
                                                  bool chunks) {
    const auto header = detail::parse_header(bytes);
    if (!header) return std::nullopt;
    const auto stanza = detail::scrypt_stanza(*header, kMaxWorkFactor);
    if (!stanza) return std::nullopt;
    std::array<std::uint8_t, detail::KEY_SIZE> wrap_key{};
    if (!detail::scrypt_key(kPassphrase, stanza->salt, stanza->work_factor, wrap_key))
        return std::nullopt;
    detail::ChunkCipher unwrap;
    std::array<std::uint8_t, detail::FILE_KEY_SIZE> file_key{};
    const std::array<std::uint8_t, 12> zero{};
    if (!unwrap.init(wrap_key, false) || !unwrap.open(zero, stanza->wrapped, file_key.data()))
        return std::nullopt;

    std::array<std::uint8_t, 32> mac_key{}, mac{};
    if (!detail::hkdf_sha256(file_key, {}, "header", mac_key) ||
        !detail::hmac_sha256(mac_key, bytes.first(header->mac_input_size), mac))
        return std::nullopt;
    const std::string mac_line = " " + detail::base64_encode(mac) + "\n";
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + header->mac_input_size);
    out.insert(out.end(), mac_line.begin(), mac_line.end());
    const auto rest = bytes.subspan(header->size);
    if (!chunks || rest.size() < detail::NONCE_SIZE) {
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    // Every chunk's content sealed again under its counter; the last one carries the flag.
    const auto nonce = rest.first(detail::NONCE_SIZE);
    std::array<std::uint8_t, detail::KEY_SIZE> payload_key{};
    detail::ChunkCipher seal;
    if (!detail::hkdf_sha256(file_key, nonce, "payload", payload_key) ||
        !seal.init(payload_key, true))
        return std::nullopt;
    out.insert(out.end(), nonce.begin(), nonce.end());
    const auto payload = rest.subspan(detail::NONCE_SIZE);
    std::size_t at = 0, counter = 0;
    do {
        const std::size_t take = std::min(detail::CIPHER_CHUNK, payload.size() - at);
        const std::size_t plain = take >= detail::TAG_SIZE ? take - detail::TAG_SIZE : 0;
        std::vector<std::uint8_t> sealed(plain + detail::TAG_SIZE);
        const bool last = at + take >= payload.size();
        if (!seal.seal(detail::chunk_nonce(counter, last), payload.subspan(at, plain),
                       sealed.data()))
            return std::nullopt;
        out.insert(out.end(), sealed.begin(), sealed.end());
        at += take;
        ++counter;
    } while (at < payload.size());
    return out;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    // Some stay as mutated, so that the MAC's and the tags' own checks are fuzzed too.
    if (seed % 8 == 0) return size;
    const auto fixed = repaired({data, size}, seed % 8 >= 3);
    if (!fixed || fixed->size() > max_size) return size;
    std::memcpy(data, fixed->data(), fixed->size());
    return fixed->size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    auto reader = orvel::backup::age::Decryptor::open(fd, kPassphrase, kMaxWorkFactor);
    if (reader) {
        std::vector<std::uint8_t> buffer(70'000);
        for (;;) {
            auto n = reader->read(buffer);
            if (!n || *n == 0) break;
        }
    }
    close(fd);
    return 0;
}
