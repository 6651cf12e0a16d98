/*
 * Checks that age archives written by the encryptor open with the `age` command line tool and the
 * reverse, and that the decryptor refuses damaged or rule-breaking input with a Crypto failure.
 * Plaintext goes through encrypt_ours into a file in a fresh TempDir, comes back through run_age
 * or decrypt_ours, and is compared byte for byte. Damaged inputs are edited copies of a good
 * archive. Inputs that break a single format rule come from Handmade, which assembles an archive
 * from the age::detail primitives without using the encryptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "age_format.hpp"
#include "age_tool.hpp"
#include "orvel/backup_archive/archive.hpp"
#include "test_util.hpp"

namespace orvel::backup::test {
namespace {

using age::Decryptor;
using age::Encryptor;
using age::Failure;

const std::string PASSPHRASE = "correct horse battery staple";
constexpr int FAST = 10;  // a small work factor where scrypt is not what a test is about

// The span points into the string's own memory, so the string has to outlive it. A literal, as in
// bytes_of("wrong"), makes a temporary string that lasts until the end of the full expression,
// which covers the call it is passed to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Computed in one shot with OpenSSL, apart from the encryptor, as a reference for the digest that
// finish() returns.
Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The digest comes from finish() and is compared by the tests with the SHA-256 of the plaintext,
// not of the archive. Empty input skips the write loop, so finish() alone then produces a complete
// archive.
age::Outcome<Digest> encrypt_ours(const std::string& path, std::span<const std::uint8_t> plain,
                                  const std::string& pass, int work_factor) {
    // O_EXCL makes a name that is already taken fail with EEXIST instead of overwriting an earlier
    // archive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Failure{Failure::Kind::System, errno});
    auto enc = Encryptor::create(fd, bytes_of(pass), work_factor);
    // A placeholder, since Outcome needs a value here; both branches below replace it.
    age::Outcome<Digest> result = std::unexpected(Failure{});
    if (enc) {
        // Uneven pieces, so block and chunk edges fall inside writes.
        std::size_t at = 0;
        std::size_t piece = 1;
        bool ok = true;
        while (ok && at < plain.size()) {
            const std::size_t n = std::min(piece, plain.size() - at);
            ok = enc->write(plain.subspan(at, n)).has_value();
            at += n;
            // Pieces grow as 1, 4, 13, 40, 121 and so on. The eleventh is 88,573 bytes and covers
            // offsets 44,281 to 132,854, so with enough input the chunk edges at 65,536 and
            // 131,072 both fall inside one write.
            piece = piece * 3 + 1;
        }
        result = enc->finish();
    } else {
        result = std::unexpected(enc.error());
    }
    ::close(fd);
    return result;
}

// Plaintext is handed back once the stream has ended cleanly. A failure in any later chunk drops
// what was collected before it and returns the error alone, so a test can't mistake a partial
// result for success.
age::Outcome<std::vector<std::uint8_t>> decrypt_ours(const std::string& path,
                                                     const std::string& pass,
                                                     int max_work_factor = age::WORK_FACTOR) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Failure{Failure::Kind::System, errno});
    std::vector<std::uint8_t> out;
    auto dec = Decryptor::open(fd, bytes_of(pass), max_work_factor);
    age::Outcome<std::vector<std::uint8_t>> result = std::unexpected(Failure{});
    if (!dec) {
        result = std::unexpected(dec.error());
    } else {
        std::vector<std::uint8_t> buf(50'000);  // not a divisor of the chunk size
        for (;;) {
            auto n = dec->read(buf);
            if (!n) {
                result = std::unexpected(n.error());
                break;
            }
            // Zero bytes means the end of the stream was reached and accepted, not that the caller
            // should try again.
            if (*n == 0) {
                result = std::move(out);
                break;
            }
            // A read may fill less than the whole buffer, so just the first *n bytes are taken;
            // the rest is left over from an earlier round.
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }
    ::close(fd);
    return result;
}

// The parameter is the plaintext size in bytes.
class AgeInterop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgeInterop, OurArchiveOpensWithTheAgeTool) {
    TempDir dir;
    const auto plain = random_bytes(GetParam());
    const auto digest = encrypt_ours(dir / "a.age", plain, PASSPHRASE, age::WORK_FACTOR);
    ASSERT_TRUE(digest.has_value()) << digest.error().reason;
    EXPECT_EQ(*digest, sha256(plain));

    const auto archive = read_file(dir / "a.age");
    // These 32 bytes are exactly the version line (22 with its line feed) and "-> scrypt " (10),
    // so the salt starts right after them.
    const std::string head(archive.begin(), archive.begin() + 32);
    EXPECT_TRUE(head.starts_with("age-encryption.org/v1\n-> scrypt ")) << head;
    // The work factor ends the stanza line. A 16-byte salt takes 22 base64 characters, which puts
    // " 18\n" at offset 54, well inside the first 120 bytes.
    EXPECT_NE(std::string(archive.begin(), archive.begin() + 120).find(" 18\n"), std::string::npos);

    const auto tool = run_age({"-d", "-o", dir / "out", dir / "a.age"}, PASSPHRASE);
    ASSERT_EQ(tool.exit_code, 0) << tool.transcript;
    // The tool creates its output lazily: an empty payload leaves no file.
    const auto out = exists(dir / "out") ? read_file(dir / "out") : std::vector<std::uint8_t>{};
    EXPECT_EQ(out, plain);
}

TEST_P(AgeInterop, AgeToolArchiveOpensWithOurs) {
    TempDir dir;
    const auto plain = random_bytes(GetParam(), 11);
    write_file(dir / "in", plain);
    // With -p the tool asks for the passphrase and then for a confirmation; run_age answers both
    // prompts with the same text.
    const auto tool = run_age({"-p", "-o", dir / "t.age", dir / "in"}, PASSPHRASE);
    ASSERT_EQ(tool.exit_code, 0) << tool.transcript;
    // The work factor the tool chose has to be within WORK_FACTOR, the default bound of
    // decrypt_ours, or the archive would be refused before any chunk is read.
    const auto out = decrypt_ours(dir / "t.age", PASSPHRASE);
    ASSERT_TRUE(out.has_value()) << out.error().reason;
    EXPECT_EQ(*out, plain);
}

// The sizes sit around chunk edges: nothing, one byte, exactly one full chunk, one byte into a
// second chunk, 32 full chunks, and 80 full chunks followed by 7 bytes. The lambda yields names
// such as bytes_65537, because gtest accepts just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sizes, AgeInterop,
                         ::testing::Values(0, 1, 65'536, 65'537, 2 * 1024 * 1024,
                                           5 * 1024 * 1024 + 7),
                         [](const auto& p) { return "bytes_" + std::to_string(p.param); });

TEST(AgeInterop, AgeToolRefusesAWrongPassphraseOnOurArchive) {
    TempDir dir;
    ASSERT_TRUE(encrypt_ours(dir / "a.age", random_bytes(100), PASSPHRASE, FAST).has_value());
    const auto tool = run_age({"-d", "-o", dir / "out", dir / "a.age"}, "not it");
    EXPECT_NE(tool.exit_code, 0);
    // A nonzero exit would also come from a tool that could not be started (127), so the message
    // has to show that the passphrase was the reason.
    EXPECT_NE(tool.transcript.find("incorrect passphrase"), std::string::npos) << tool.transcript;
}

TEST(AgeReader, RefusesAWrongPassphrase) {
    TempDir dir;
    ASSERT_TRUE(encrypt_ours(dir / "a.age", random_bytes(100), PASSPHRASE, FAST).has_value());
    const auto out = decrypt_ours(dir / "a.age", PASSPHRASE + "x");
    ASSERT_FALSE(out.has_value());
    // Crypto, as opposed to System, tells a caller that the content or passphrase was refused and
    // that no system call failed.
    EXPECT_EQ(out.error().kind, Failure::Kind::Crypto);
}

// The bound is inclusive: an archive made with 11 is refused when the limit is 10 and opens when
// the limit is 11. The second half shows that the limit, not the archive, caused the refusal.
TEST(AgeReader, RefusesAWorkFactorAboveItsBound) {
    TempDir dir;
    ASSERT_TRUE(encrypt_ours(dir / "a.age", random_bytes(100), PASSPHRASE, FAST + 1).has_value());
    const auto out = decrypt_ours(dir / "a.age", PASSPHRASE, FAST);
    ASSERT_FALSE(out.has_value());
    EXPECT_STREQ(out.error().reason, "scrypt work factor too large");
    EXPECT_TRUE(decrypt_ours(dir / "a.age", PASSPHRASE, FAST + 1).has_value());
}

TEST(AgeReader, RefusesEveryDamage) {
    TempDir dir;
    // Three full chunks and a short fourth one.
    const auto plain = random_bytes(3 * 65'536 + 1000);
    ASSERT_TRUE(encrypt_ours(dir / "a.age", plain, PASSPHRASE, FAST).has_value());
    const auto good = read_file(dir / "a.age");
    const std::string text(good.begin(), good.end());
    const std::size_t header_end = text.find("\n", text.find("\n---")) + 1;
    const std::size_t payload = header_end + 16;
    // Each full chunk is stored as 65,536 bytes of ciphertext and a 16-byte tag, 65,552 in all.
    // The short fourth chunk takes 1,000 + 16 = 1,016 bytes.
    const std::size_t chunk = 65'536 + 16;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Works on a copy, so the cases stay independent of each other. at() throws when an offset
    // lies outside the archive.
    auto flip = [&](std::size_t at) {
        auto b = good;
        b.at(at) ^= 0x01;
        return b;
    };
    auto cut = [&](std::size_t size) {
        return std::vector<std::uint8_t>(good.begin(), good.begin() + size);
    };
    auto grow = [&](std::size_t extra) {
        auto b = good;
        b.insert(b.end(), extra, 0x42);
        return b;
    };
    // Some offsets, worked out: "scrypt " is 7 characters, so + 9 hits the third character of the
    // salt; "--- " is 4, so + 6 hits the third of the MAC. Twenty bytes before the end lies in the
    // last chunk's ciphertext, just ahead of its 16-byte tag. Cutting 1,000 bytes leaves 16 of the
    // last chunk's 1,016, no more than a tag's length. One added byte lengthens that chunk to
    // 1,017, so its tag no longer fits.
    std::vector<Case> cases = {
        {"version line", flip(3)},
        {"stanza salt", flip(text.find("scrypt ") + 9)},
        {"stanza body", flip(text.find('\n', text.find("-> ")) + 5)},
        {"MAC", flip(text.find("--- ") + 6)},
        {"payload nonce", flip(header_end + 3)},
        {"first chunk", flip(payload + 10)},
        {"third chunk tag", flip(payload + 3 * chunk - 1)},
        {"last chunk", flip(good.size() - 20)},
        {"last chunk dropped", cut(payload + 3 * chunk)},
        {"one byte short", cut(good.size() - 1)},
        {"tag only short", cut(good.size() - 1000)},
        {"no payload", cut(payload)},
        {"no nonce", cut(header_end + 8)},
        {"trailing byte", grow(1)},
        {"trailing chunk", grow(chunk)},
    };
    {
        // The first line of the text form is enough here, as the reader takes the binary form and
        // expects the version line at the start.
        const std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\n";
        cases.push_back({"armored", std::vector<std::uint8_t>(armored.begin(), armored.end())});
        std::string crlf = text;
        // Changes the first line ending alone; the reader must not treat CR LF as a line feed.
        crlf.replace(crlf.find('\n'), 1, "\r\n");
        cases.push_back({"carriage return", std::vector<std::uint8_t>(crlf.begin(), crlf.end())});
    }
    for (const auto& c : cases) {
        // c refers to an element of the vector, so the pointer difference is its index and gives
        // each case its own file name.
        const std::string path = dir / (std::string("d-") + std::to_string(&c - cases.data()));
        write_file(path, c.bytes);
        const auto out = decrypt_ours(path, PASSPHRASE);
        // ASSERT rather than EXPECT, because error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(out.has_value()) << c.what;
        EXPECT_EQ(out.error().kind, Failure::Kind::Crypto) << c.what << ": " << out.error().reason;
    }
    // The control: the undamaged archive still opens, so the refusals above come from the edits.
    EXPECT_EQ(decrypt_ours(dir / "a.age", PASSPHRASE).value(), plain);
}

// Archives put together by hand, each valid in every respect but one rule of the reader, with
// a correct header MAC so that the rule itself is what refuses them.
class Handmade {
public:
    // Follows the key chain of the format. Passphrase and salt give the wrap key, which seals the
    // file key into wrapped_; the header text is built from that, so it has to come after the
    // seal. File key and nonce then give the payload key, which stays loaded in payload_ for
    // file() to use.
    Handmade() {
        salt_ = random_array<age::detail::SALT_SIZE>();
        file_key_ = random_bytes(age::detail::FILE_KEY_SIZE);
        std::vector<std::uint8_t> wrap_key(age::detail::KEY_SIZE);
        EXPECT_TRUE(age::detail::scrypt_key(bytes_of(PASSPHRASE), salt_, FAST, wrap_key));
        age::detail::ChunkCipher wrap;
        EXPECT_TRUE(wrap.init(wrap_key, true));
        const std::array<std::uint8_t, 12> zero{};
        EXPECT_TRUE(wrap.seal(zero, file_key_, wrapped_.data()));
        header_ = age::detail::header_mac_input(salt_, FAST, wrapped_);
        nonce_ = random_bytes(age::detail::NONCE_SIZE);
        std::vector<std::uint8_t> payload_key(age::detail::KEY_SIZE);
        EXPECT_TRUE(age::detail::hkdf_sha256(file_key_, nonce_, "payload", payload_key));
        EXPECT_TRUE(payload_.init(payload_key, true));
    }
    // The header through "---", which the MAC covers.
    std::string& header() { return header_; }
    // Computed from header_ as it is at the time of the call, so a case that edits header() has to
    // do so first, or the MAC would no longer match and hide the rule under test.
    std::string mac_text() const {
        std::vector<std::uint8_t> mac_key(32);
        EXPECT_TRUE(age::detail::hkdf_sha256(file_key_, {}, "header", mac_key));
        std::array<std::uint8_t, 32> mac{};
        EXPECT_TRUE(age::detail::hmac_sha256(mac_key, bytes_of(header_), mac));
        return age::detail::base64_encode(mac);
    }
    // The chunks given, each sealed under its counter; the last one carries the flag.
    std::vector<std::uint8_t> file(const std::string& mac_text,
                                   const std::vector<std::vector<std::uint8_t>>& chunks) {
        // The MAC text is passed in, not computed here, so that a case can hand over an altered
        // spelling of it.
        const std::string head = header_ + " " + mac_text + "\n";
        std::vector<std::uint8_t> out(head.begin(), head.end());
        out.insert(out.end(), nonce_.begin(), nonce_.end());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // Room for the tag behind the ciphertext; an empty chunk still yields a tag.
            std::vector<std::uint8_t> sealed(chunks[i].size() + age::detail::TAG_SIZE);
            // For two chunks the nonces are counter 0 without the flag and counter 1 with it. A
            // single chunk has counter 0 and the flag.
            EXPECT_TRUE(payload_.seal(age::detail::chunk_nonce(i, i + 1 == chunks.size()),
                                      chunks[i], sealed.data()));
            out.insert(out.end(), sealed.begin(), sealed.end());
        }
        return out;
    }

private:
    template <std::size_t N>
    static std::array<std::uint8_t, N> random_array() {
        std::array<std::uint8_t, N> out{};
        const auto bytes = random_bytes(N);
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }
    std::array<std::uint8_t, age::detail::SALT_SIZE> salt_{};
    // The file key is kept because mac_text() derives the header key from it on each call.
    std::vector<std::uint8_t> file_key_, nonce_;
    std::array<std::uint8_t, age::detail::WRAPPED_KEY_SIZE> wrapped_{};
    std::string header_;
    age::detail::ChunkCipher payload_;
};

TEST(AgeReader, RefusesWhatOnlyOneOfItsRulesForbids) {
    TempDir dir;
    const std::vector<std::uint8_t> full(age::STREAM_CHUNK, 0x61), some(100, 0x62), none;
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>(Handmade&)> make;
        bool opens;
    };
    // The cases that open prove that Handmade's archives are acceptable as such, so a refusal
    // comes from the one thing changed. An empty last chunk is fine as the sole chunk, for an
    // empty file, but not after a full one.
    const Case cases[] = {
        {"one short chunk", [&](Handmade& h) { return h.file(h.mac_text(), {some}); }, true},
        {"an empty file as one empty chunk",
         [&](Handmade& h) { return h.file(h.mac_text(), {none}); }, true},
        {"a full chunk, then a short last one",
         [&](Handmade& h) {
             return h.file(h.mac_text(), {full, some});
         },
         true},
        {"a full chunk, then an empty last one",
         [&](Handmade& h) {
             return h.file(h.mac_text(), {full, none});
         },
         false},
        {"a MAC in base64 with stray bits",
         [&](Handmade& h) {
             std::string mac = h.mac_text();
             // The last character carries four bits of the MAC and two left over.
             const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             // Flips the lower of the two leftover bits, for example E (4) to F (5). The decoded
             // 32 bytes stay the same, so a lenient decoder would find the MAC correct; the reader
             // has to insist on the canonical spelling.
             mac.back() = alphabet[alphabet.find(mac.back()) ^ 1];
             return h.file(mac, {some});
         },
         false},
        {"a second recipient beside the scrypt one",
         [&](Handmade& h) {
             const std::string other = "-> X25519 " + age::detail::base64_encode(random_bytes(32)) +
                                       "\n" + age::detail::base64_encode(random_bytes(32)) + "\n";
             // Inserted ahead of the closing "---" and before mac_text() runs, so the MAC covers
             // the extra stanza. Its random content need not open: a scrypt stanza has to stand
             // alone.
             h.header().insert(h.header().rfind("---"), other);
             return h.file(h.mac_text(), {some});
         },
         false},
    };
    for (const auto& c : cases) {
        // A new one for each case, since a case may edit the header in place.
        Handmade made;
        const std::string path = dir / (std::string("h-") + std::to_string(&c - cases));
        write_file(path, c.make(made));
        const auto out = decrypt_ours(path, PASSPHRASE);
        // The reason is read on failure alone, as error() is not valid on a result holding a
        // value.
        EXPECT_EQ(out.has_value(), c.opens) << c.what << (out ? "" : out.error().reason);
        if (!c.opens && !out) EXPECT_EQ(out.error().kind, Failure::Kind::Crypto) << c.what;
    }
}

// Uses next() in place of read(). The plaintext is 144 full chunks and 3 bytes, long enough that
// blocks handed out in the wrong order would show up in the comparison.
TEST(AgeReader, HandsOutBlocksInStreamOrder) {
    TempDir dir;
    const auto plain = random_bytes(9 * 1024 * 1024 + 3);
    ASSERT_TRUE(encrypt_ours(dir / "a.age", plain, PASSPHRASE, FAST).has_value());
    const int fd = ::open((dir / "a.age").c_str(), O_RDONLY | O_CLOEXEC);
    auto dec = Decryptor::open(fd, bytes_of(PASSPHRASE));
    ASSERT_TRUE(dec.has_value());
    std::vector<std::uint8_t> out;
    for (;;) {
        auto piece = dec->next();
        ASSERT_TRUE(piece.has_value());
        // An empty piece marks the end of the stream, as zero bytes does for read().
        if (piece->empty()) break;
        out.insert(out.end(), piece->begin(), piece->end());
    }
    ::close(fd);
    EXPECT_EQ(out, plain);
}

TEST(AgeReader, UsesAPrecomputedKeyOnlyForItsOwnSalt) {
    TempDir dir;
    const auto plain = random_bytes(1000);
    // Opened for reading as well, because the decryptors below use this same descriptor. No seek
    // comes in between, so the test also relies on open() not depending on the file position.
    const int fd = ::open((dir / "a.age").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto enc = Encryptor::create(fd, bytes_of(PASSPHRASE), FAST);
    ASSERT_TRUE(enc.has_value());
    // The salt is already fixed once create() has returned, so the key can be derived before
    // anything is written.
    auto key = age::derive_scrypt_key(bytes_of(PASSPHRASE), enc->salt(), FAST);
    ASSERT_TRUE(enc->write(plain).has_value());
    ASSERT_TRUE(enc->finish().has_value());
    ASSERT_TRUE(key.has_value());
    // With the right key the passphrase is not needed; a key for another salt is ignored.
    EXPECT_TRUE(Decryptor::open(fd, bytes_of("wrong"), age::WORK_FACTOR, &*key).has_value());
    // Changes the salt recorded beside the key, not the key itself. It then no longer matches the
    // archive, and open() has to fall back on the passphrase: "wrong" fails and the right one
    // succeeds.
    key->salt[0] ^= 1;
    EXPECT_FALSE(Decryptor::open(fd, bytes_of("wrong"), age::WORK_FACTOR, &*key).has_value());
    EXPECT_TRUE(Decryptor::open(fd, bytes_of(PASSPHRASE), age::WORK_FACTOR, &*key).has_value());
    ::close(fd);
}

}  // namespace
}  // namespace orvel::backup::test
