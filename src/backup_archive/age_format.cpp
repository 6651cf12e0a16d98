/*
 * Writes and reads the text header of an age v1 file locked with a passphrase, and holds the key
 * derivation and chunk encryption that go with it. For writing, compose_header() builds the text,
 * derives a MAC key from the file key and appends the MAC. For reading, parse_header() splits the
 * text into stanzas and scrypt_stanza() then checks and unpacks the passphrase one. Neither of
 * these two verifies the MAC; the parsed header carries the MAC and the length of the text it
 * covers, for the caller to do so. ChunkCipher keeps one keyed context and needs init() before
 * seal() or open().
 */
#include "age_format.hpp"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace orvel::backup::age::detail {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A full line of 64 columns carries 48 bytes.
constexpr std::size_t BODY_COLUMNS = 64;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // The padding sign '=' ends here as well, so padded text is refused.
    return -1;
}

bool is_vchar(char c) {
    // Leaves out the space, which separates arguments, and control characters.
    return c >= 0x21 && c <= 0x7E;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One deleter serves both OpenSSL handle types, the overload being picked by the pointer.
struct KdfFree {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length without padding, rounded up: 16 bytes give 66 / 3 = 22 characters and 32
    // bytes give 130 / 3 = 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v =
            (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over needs two characters, the second filled up with four zero bits: 0xFF
    // becomes "/w". Two bytes need three characters, with two zero bits. No '=' is added.
    if (rest == 1) {
        const unsigned v = unsigned{bytes[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // A single character left over holds only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared; they move up and out of the unsigned value, and just the
        // lowest ones are read. For "/w" acc becomes 63 * 64 + 48 = 0xFF0 with 12 bits, which
        // gives the byte 0xFF and leaves four zero bits. "/x" would leave 0001 and is refused
        // below.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Canonical form: the bits left over after the last whole byte are zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool scrypt_key(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                int work_factor, std::span<std::uint8_t> out, std::shared_ptr<void>* memory) {
    // The cost doubles with each step: 18 means 2^18 = 262144 rounds of blocks, about 256 MiB with
    // block size 8. Zero would give a cost of 1, which scrypt does not allow.
    if (work_factor < 1 || work_factor > 30) return false;
    // The label goes before the salt; another order would derive another key.
    std::vector<std::uint8_t> full_salt(SCRYPT_LABEL.begin(), SCRYPT_LABEL.end());
    full_salt.insert(full_salt.end(), salt.begin(), salt.end());
    return scrypt(passphrase, full_salt, std::uint64_t{1} << work_factor, 8, 1, out, memory);
}

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::string_view info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    char digest[] = "SHA256";
    // Room for four parameters and the end mark. They hold pointers to the caller's bytes and to
    // digest, all of which outlive the derive call; the casts are there because the constructors
    // take non-const pointers.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                             const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An empty salt is left out: HKDF then uses a block of zeros, which HMAC treats alike.
    if (!salt.empty()) {
        *p++ = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                             info.size());
    *p = OSSL_PARAM_construct_end();
    // Failure can be zero or negative, so only 1 counts as success.
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, 32> out) {
    unsigned int length = 0;
    // HMAC takes the key length as an int, so a longer key would be cut by the cast.
    if (key.size() > INT_MAX) return false;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
                message.size(), out.data(), &length) != nullptr &&
           length == out.size();
}

// Sets cipher and key but no nonce; seal() and open() add a nonce for each chunk and keep this
// key. Calling it again starts a fresh context.
bool ChunkCipher::init(std::span<const std::uint8_t> key, bool encrypt) {
    if (key.size() != KEY_SIZE) return false;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return false;
    return EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                             encrypt ? 1 : 0) == 1;
}

// Writes the ciphertext and then the tag, so out needs plain.size() + TAG_SIZE bytes. A nonce must
// not be used twice with the same key.
bool ChunkCipher::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> plain,
                       std::uint8_t* out) {
    if (!ctx_ || plain.size() > STREAM_CHUNK) return false;
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 1) != 1) {
        return false;
    }
    int length = 0;
    // An empty chunk skips this step and yields the tag alone.
    if (!plain.empty() && (EVP_EncryptUpdate(ctx_.get(), out, &length, plain.data(),
                                             static_cast<int>(plain.size())) != 1 ||
                           static_cast<std::size_t>(length) != plain.size())) {
        return false;
    }
    int final_length = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), out + plain.size(), &final_length) != 1) return false;
    // The tag exists only after the final step, so it is fetched last.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE),
                               out + plain.size()) == 1;
}

// Plaintext is written to out before the tag has been checked, so the caller must throw it away
// when this returns false.
bool ChunkCipher::open(std::span<const std::uint8_t, 12> nonce,
                       std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    if (!ctx_ || sealed.size() < TAG_SIZE || sealed.size() > CIPHER_CHUNK) return false;
    const std::size_t size = sealed.size() - TAG_SIZE;
    std::array<std::uint8_t, TAG_SIZE> tag{};
    std::memcpy(tag.data(), sealed.data() + size, TAG_SIZE);
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 0) != 1) {
        return false;
    }
    // The expected tag has to be set before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE),
                            tag.data()) != 1) {
        return false;
    }
    int length = 0;
    if (size > 0 &&
        (EVP_DecryptUpdate(ctx_.get(), out, &length, sealed.data(), static_cast<int>(size)) != 1 ||
         static_cast<std::size_t>(length) != size)) {
        return false;
    }
    int final_length = 0;
    return EVP_DecryptFinal_ex(ctx_.get(), out + size, &final_length) == 1;
}

// Bytes 0 to 10 hold the counter, highest byte first, and byte 11 marks the last chunk. Counter
// 258 with last set puts 1 in byte 9, 2 in byte 10 and 1 in byte 11. Because of the mark, a stream
// cut short at a chunk boundary fails to open: its final chunk was sealed with another nonce.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
    std::array<std::uint8_t, 12> nonce{};
    // A 64-bit counter fills bytes 3 to 10; the first three stay zero.
    for (int i = 10; i >= 3; --i) {
        nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
        counter >>= 8;
    }
    nonce[11] = last ? 1 : 0;
    return nonce;
}

// The text ends right after "---", without the space that follows in the file. parse_header()
// measures the covered part the same way, and both must agree or the MAC will not match.
std::string header_mac_input(std::span<const std::uint8_t, SALT_SIZE> salt, int work_factor,
                             std::span<const std::uint8_t, WRAPPED_KEY_SIZE> wrapped_key) {
    std::string text(VERSION_LINE);
    text += "-> scrypt ";
    text += base64_encode(salt);
    text += ' ';
    text += std::to_string(work_factor);
    text += '\n';
    text += base64_encode(wrapped_key);  // 43 columns: a single, final body line
    text += "\n---";
    return text;
}

std::optional<std::string> compose_header(std::span<const std::uint8_t, SALT_SIZE> salt,
                                          int work_factor,
                                          std::span<const std::uint8_t, WRAPPED_KEY_SIZE> wrapped,
                                          std::span<const std::uint8_t> file_key) {
    std::string text = header_mac_input(salt, work_factor, wrapped);
    // The MAC key comes from the file key, so only someone who has unwrapped that key can make or
    // check the MAC.
    SecretBuffer mac_key(KEY_SIZE);
    if (!hkdf_sha256(file_key, {}, "header", mac_key.mutable_view())) return std::nullopt;
    std::array<std::uint8_t, 32> mac{};
    if (!hmac_sha256(mac_key.view(), as_bytes(text), mac)) return std::nullopt;
    text += ' ';
    text += base64_encode(mac);
    text += '\n';
    return text;
}

// Only lengths matter here, so zero bytes stand in for salt and key. The rest is a space, 43
// characters of MAC and a newline. A work factor of 10 gives one byte more than 9.
std::size_t header_size(int work_factor) {
    const std::array<std::uint8_t, SALT_SIZE> salt{};
    const std::array<std::uint8_t, WRAPPED_KEY_SIZE> wrapped{};
    return header_mac_input(salt, work_factor, wrapped).size() + 1 + 43 + 1;
}

std::expected<ParsedHeader, const char*> parse_header(std::span<const std::uint8_t> bytes) {
    // Looks no further than HEADER_LIMIT, so input without a header end is not searched to its
    // end; a longer header fails with "header end missing".
    const std::string_view all = as_text(bytes.first(std::min(bytes.size(), HEADER_LIMIT)));
    if (!all.starts_with(VERSION_LINE)) return std::unexpected("not an age v1 file");
    ParsedHeader header;
    std::size_t pos = VERSION_LINE.size();
    // Takes a line only when its newline is there, so a header cut off in the middle of a line is
    // refused.
    auto next_line = [&](std::string_view& line) {
        const std::size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) return false;
        line = all.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    for (;;) {
        const std::size_t line_start = pos;
        std::string_view line;
        if (!next_line(line)) return std::unexpected("header end missing");
        if (line.starts_with("---")) {
            // "--- " and the 43 characters that encode 32 bytes.
            if (line.size() != 4 + 43 || line[3] != ' ')
                return std::unexpected("malformed MAC line");
            const auto mac = base64_decode(line.substr(4));
            if (!mac || mac->size() != header.mac.size()) return std::unexpected("malformed MAC");
            std::copy(mac->begin(), mac->end(), header.mac.begin());
            // Counts up to and including "---"; header.size goes past the newline, to the first
            // byte after the header.
            header.mac_input_size = line_start + 3;
            header.size = pos;
            return header;
        }
        if (!line.starts_with("-> ")) return std::unexpected("malformed header line");
        Stanza stanza;
        std::string_view rest = line.substr(3);
        // Two spaces in a row or one at the end make an empty argument, which is refused. The loop
        // adds at least one argument, and scrypt_stanza() relies on that when it reads args[0].
        for (;;) {
            const std::size_t space = rest.find(' ');
            const std::string_view arg = rest.substr(0, space);
            if (arg.empty() || !std::all_of(arg.begin(), arg.end(), is_vchar)) {
                return std::unexpected("malformed stanza");
            }
            stanza.args.emplace_back(arg);
            if (space == std::string_view::npos) break;
            rest = rest.substr(space + 1);
        }
        std::string body;
        for (;;) {
            std::string_view body_line;
            if (!next_line(body_line)) return std::unexpected("header end missing");
            if (body_line.size() > BODY_COLUMNS) return std::unexpected("malformed stanza body");
            body += body_line;
            // A line shorter than 64 columns ends the body, so a body that fills its last line
            // needs an empty line after it. If the short line is missing, the "---" line is taken
            // as body and fails to decode, since '-' is not base64.
            if (body_line.size() < BODY_COLUMNS) break;
        }
        auto decoded = base64_decode(body);
        if (!decoded) return std::unexpected("malformed stanza body");
        stanza.body = std::move(*decoded);
        header.stanzas.push_back(std::move(stanza));
    }
}

std::expected<ScryptStanza, const char*> scrypt_stanza(const ParsedHeader& header,
                                                       int max_work_factor) {
    const auto it = std::find_if(header.stanzas.begin(), header.stanzas.end(),
                                 [](const Stanza& s) { return s.args[0] == "scrypt"; });
    if (it == header.stanzas.end()) return std::unexpected("no passphrase recipient");
    // A passphrase stanza must be the only one, so a header that mixes it with other recipients is
    // refused.
    if (header.stanzas.size() != 1) return std::unexpected("scrypt recipient not alone");
    const Stanza& stanza = *it;
    if (stanza.args.size() != 3) return std::unexpected("malformed scrypt stanza");
    ScryptStanza out;
    const auto salt = base64_decode(stanza.args[1]);
    if (!salt || salt->size() != SALT_SIZE) return std::unexpected("malformed scrypt salt");
    std::copy(salt->begin(), salt->end(), out.salt.begin());
    const std::string& factor = stanza.args[2];
    // One or two digits without a leading zero leave 1 to 99, so stoi can neither throw nor
    // overflow, and each factor has one spelling.
    if (factor.empty() || factor.size() > 2 || factor[0] == '0' ||
        !std::all_of(factor.begin(), factor.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("malformed scrypt work factor");
    }
    out.work_factor = std::stoi(factor);
    // Tested before any key is derived, so a header cannot demand more memory and time than the
    // caller allows.
    if (out.work_factor > max_work_factor) return std::unexpected("scrypt work factor too large");
    // The size must be right before the copy into the fixed array below.
    if (stanza.body.size() != WRAPPED_KEY_SIZE) return std::unexpected("malformed scrypt body");
    std::copy(stanza.body.begin(), stanza.body.end(), out.wrapped.begin());
    return out;
}

}  // namespace orvel::backup::age::detail
