/*
 * Tests the file-level operations: encrypt_verified_tar, decrypt_archive, bounded_header and
 * publish_verified. Each takes the digest its input must have or a cancellation flag, and the
 * tests check both the error reported and what is left on disk afterwards. Failures, growth and
 * cancellation at a chosen moment are injected through sys::arm, which acts on the nth call of a
 * kind; its state outlives a single call, so it has to be disarmed again. Archives with unusual
 * work factors come from write_archive, which goes to the stream encryptor directly.
 */
#include "orvel/backup_archive/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "age_tool.hpp"
#include "orvel/backup/sys.hpp"
#include "test_util.hpp"

namespace orvel::backup::test {
namespace {

const std::string PASSPHRASE = "Sommer 2026 im Garten";
// A UUID in lower case. The last test shows that the same digits in upper case, or one character
// fewer, are refused.
const std::string OPERATION = "0b5e1c4a-9d2f-4a61-8c3e-7f00aa12bc34";

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// Builds a new buffer for each call, so no two operations in a test share one.
SecretBuffer secret(const std::string& text = PASSPHRASE) {
    return SecretBuffer::from_text(text);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An archive made by the stream writer alone, with any work factor.
void write_archive(const std::string& path, std::span<const std::uint8_t> plain, int work_factor) {
    // The ASSERTs below return from this helper alone; the calling test goes on after a failure
    // here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto enc = age::Encryptor::create(fd, bytes_of(PASSPHRASE), work_factor);
    ASSERT_TRUE(enc.has_value());
    ASSERT_TRUE(enc->write(plain).has_value());
    ASSERT_TRUE(enc->finish().has_value());
    ::close(fd);
}

// Counts the names directly in the directory, without descending. The tests use it to notice
// leftover temporary files, whose names they don't know.
std::size_t entries(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

class ArchiveTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves a test before its own disarm, and some tests have none. Without this
    // an armed fault would carry over into the next test.
    void TearDown() override { sys::disarm(); }
    TempDir dir;
    // Once raised it stays raised, so tests with two phases bring a second Cancellation.
    Cancellation cancel;
};

TEST_F(ArchiveTest, EncryptsProvesAndDecryptsAPayload) {
    const auto payload = random_bytes(3 * 1024 * 1024 + 5);
    write_file(dir / "payload.tar", payload);
    auto cipher = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256(payload), cancel);
    ASSERT_TRUE(cipher.has_value()) << static_cast<int>(cipher.error());
    const auto archive = read_file(dir / "archive.age");
    // The value returned is the digest of the finished archive file, not of the payload. It is
    // what decrypt_archive later expects as its input digest.
    EXPECT_EQ(*cipher, sha256(archive));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "archive.age").c_str(), &st), 0);
    // Exactly owner read and write, so group and others have no access to the archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string head(archive.begin(), archive.begin() + 100);
    EXPECT_NE(head.find("\n-> scrypt "), std::string::npos);
    // The stanza line ends at byte 58, so the first 100 bytes are enough to see the work factor.
    EXPECT_NE(head.find(" 18\n"), std::string::npos);

    auto plain =
        decrypt_archive(dir / "archive.age", dir / "decrypted.tar", secret(), *cipher, cancel);
    ASSERT_TRUE(plain.has_value()) << static_cast<int>(plain.error());
    EXPECT_EQ(*plain, sha256(payload));
    EXPECT_EQ(read_file(dir / "decrypted.tar"), payload);

    // The archive has to open with the independent tool as well, not just with the matching
    // decryptor.
    const auto tool = run_age({"-d", "-o", dir / "by-tool.tar", dir / "archive.age"}, PASSPHRASE);
    ASSERT_EQ(tool.exit_code, 0) << tool.transcript;
    EXPECT_EQ(read_file(dir / "by-tool.tar"), payload);
}

// Zero bytes are a valid payload with a digest of their own. The archive still has to be written
// and authenticated, and decrypting it yields the digest of empty input.
TEST_F(ArchiveTest, EncryptsAnEmptyPayload) {
    write_file(dir / "payload.tar", {});
    auto cipher = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256({}), cancel);
    ASSERT_TRUE(cipher.has_value()) << static_cast<int>(cipher.error());
    auto plain = decrypt_archive(dir / "archive.age", dir / "out.tar", secret(), *cipher, cancel);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, sha256({}));
    EXPECT_TRUE(read_file(dir / "out.tar").empty());
}

TEST_F(ArchiveTest, RefusesAPayloadThatGrowsWhileItIsEncrypted) {
    const auto payload = random_bytes(300'000);
    write_file(dir / "payload.tar", payload);
    // Opened before the encryption starts, with O_APPEND so that the extra bytes land at the end
    // of the file and leave the first 300,000 as they were.
    const int appender = ::open((dir / "payload.tar").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The hook runs just before the second read, so the file grows from 300,000 to 370,000 bytes
    // while it is being encrypted. The expected digest covers the first 300,000 alone, and the
    // extra bytes must neither be archived nor quietly ignored.
    sys::arm({.calls = sys::Read, .nth = 2, .before = [&] {
                  const auto more = random_bytes(70'000, 3);
                  ASSERT_EQ(::write(appender, more.data(), more.size()), 70'000);
              }});
    auto cipher = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256(payload), cancel);
    sys::disarm();
    ::close(appender);
    ASSERT_FALSE(cipher.has_value());
    EXPECT_EQ(cipher.error(), Error::DigestChanged);
    EXPECT_FALSE(exists(dir / "archive.age"));
}

TEST_F(ArchiveTest, RefusesAPayloadWhoseDigestIsNotTheExpectedOne) {
    const auto payload = random_bytes(1000);
    write_file(dir / "payload.tar", payload);
    auto wrong = sha256(payload);
    // One flipped bit is enough. The payload itself is untouched, so the comparison with the
    // expected digest is what refuses it.
    wrong[0] ^= 1;
    auto cipher =
        encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(), wrong, cancel);
    ASSERT_FALSE(cipher.has_value());
    EXPECT_EQ(cipher.error(), Error::DigestChanged);
    EXPECT_FALSE(exists(dir / "archive.age"));
}

TEST_F(ArchiveTest, CancelledEncryptionLeavesNoArchive) {
    const auto payload = random_bytes(500'000);
    write_file(dir / "payload.tar", payload);
    // Raised before the call, to check that an operation already cancelled leaves nothing behind.
    cancel.cancel();
    auto before = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256(payload), cancel);
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), Error::Cancelled);
    EXPECT_FALSE(exists(dir / "archive.age"));

    // The fixture's flag is still raised, so the second half needs one of its own; otherwise it
    // would repeat the first case.
    Cancellation midway;
    // Raised from within the third read, when encryption is under way. TearDown disarms this hook.
    sys::arm({.calls = sys::Read, .nth = 3, .before = [&] { midway.cancel(); }});
    auto during = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256(payload), midway);
    ASSERT_FALSE(during.has_value());
    EXPECT_EQ(during.error(), Error::Cancelled);
    EXPECT_FALSE(exists(dir / "archive.age"));
}

// 32 MiB is more than the writer keeps in flight, so the first write to fail is a middle block's;
// a one-byte payload has only its last chunk and the header to write.
TEST_F(ArchiveTest, WriteFailuresWhileEncryptingLeaveNoArchive) {
    struct Case {
        std::size_t size;
        int error;
        Error kind;
    };
    // Lack of space, by ENOSPC or EDQUOT, is reported as such wherever it strikes. EIO depends on
    // the place: Io from a middle block, Authentication when the payload is so small that the
    // final steps are the first to write.
    const Case cases[] = {{32u << 20, ENOSPC, Error::InsufficientSpace},
                          {32u << 20, EIO, Error::Io},
                          {1, EDQUOT, Error::InsufficientSpace},
                          {1, EIO, Error::Authentication}};
    for (const auto& c : cases) {
        const auto payload = random_bytes(c.size);
        write_file(dir / "payload.tar", payload);
        // Fails the first write with the given error; the empty hook means nothing else happens at
        // that point.
        sys::arm({.calls = sys::Write, .nth = 1, .error = c.error, .before = {}});
        auto r = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                      sha256(payload), cancel);
        sys::disarm();
        ASSERT_FALSE(r.has_value()) << c.size << " " << c.error;
        EXPECT_EQ(r.error(), c.kind) << c.size << " " << c.error;
        EXPECT_FALSE(exists(dir / "archive.age")) << c.size << " " << c.error;
        // The payload is the one file left, so no temporary archive remains under another name
        // either.
        EXPECT_EQ(entries(dir.path()), 1u);
    }
}

TEST_F(ArchiveTest, AFailedFlushOfTheArchiveIsReportedAndLeavesNoArchive) {
    const auto payload = random_bytes(3u << 20);
    write_file(dir / "payload.tar", payload);
    // The writes succeed here and the flush alone fails. Reporting success would promise an
    // archive that may never have reached the disk.
    sys::arm({.calls = sys::Sync, .nth = 1, .error = EIO, .before = {}});
    auto r = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                  sha256(payload), cancel);
    sys::disarm();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Io);
    EXPECT_FALSE(exists(dir / "archive.age"));
}

TEST_F(ArchiveTest, RefusesAnExistingArchiveName) {
    write_file(dir / "payload.tar", random_bytes(10));
    // Four bytes that must survive: the size check at the end shows the existing file was neither
    // replaced nor truncated.
    write_file(dir / "archive.age", bytes_of("keep"));
    auto cipher = encrypt_verified_tar(dir / "payload.tar", dir / "archive.age", secret(),
                                       sha256(random_bytes(10)), cancel);
    ASSERT_FALSE(cipher.has_value());
    EXPECT_EQ(cipher.error(), Error::DestinationExists);
    EXPECT_EQ(read_file(dir / "archive.age").size(), 4u);
}

TEST_F(ArchiveTest, DecryptRefusesWithAuthenticationAndLeavesNoOutput) {
    const auto plain = random_bytes(3 * 65'536 + 100);
    write_archive(dir / "a.age", plain, 10);
    const auto good = read_file(dir / "a.age");
    const std::string text(good.begin(), good.end());
    const std::size_t payload = text.find('\n', text.find("\n---")) + 1 + 16;

    struct Case {
        const char* what;
        std::string passphrase;
        std::vector<std::uint8_t> bytes;
    };
    // Setting the top bit turns a header character into a byte outside ASCII, which can't be valid
    // base64. In the payload it is an ordinary one-bit error.
    auto flip = [&](std::size_t at) {
        auto b = good;
        b.at(at) ^= 0x80;
        return b;
    };
    // The first case passes the intact archive with a passphrase that differs in one digit. In the
    // header cases, + 12 is the sixth character of the salt and + 10 the seventh of the MAC.
    const std::vector<Case> cases = {
        {"wrong passphrase", "Sommer 2025 im Garten", good},
        {"damaged stanza", PASSPHRASE, flip(text.find("scrypt ") + 12)},
        {"damaged MAC", PASSPHRASE, flip(text.find("--- ") + 10)},
        {"damaged chunk", PASSPHRASE, flip(payload + 65'552 + 7)},
        {"last chunk dropped", PASSPHRASE,
         std::vector<std::uint8_t>(good.begin(),
                                   good.begin() + static_cast<long>(payload + 3 * 65'552))},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(&c - cases.data());
        write_file(dir / ("in-" + name), c.bytes);
        // The digest is taken from the damaged bytes, so the digest check passes and decryption
        // itself has to refuse. With the good archive's digest the result would be DigestChanged
        // and would prove nothing about authentication.
        auto r = decrypt_archive(dir / ("in-" + name), dir / ("out-" + name), secret(c.passphrase),
                                 sha256(c.bytes), cancel);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), Error::Authentication) << c.what;
        // Chunks ahead of the damage may already have been decrypted, so the output must be
        // removed and not left as a plausible but incomplete file.
        EXPECT_FALSE(exists(dir / ("out-" + name))) << c.what;
    }
}

TEST_F(ArchiveTest, DecryptRefusesAWorkFactorAbove18) {
    // One step above the limit. scrypt's cost doubles with each step, so this archive takes twice
    // the work of one made with 18.
    write_archive(dir / "a.age", random_bytes(100), 19);
    const auto bytes = read_file(dir / "a.age");
    // Makes sure the archive really states 19, or the refusal below could have another cause.
    ASSERT_NE(std::string(bytes.begin(), bytes.end()).find(" 19\n"), std::string::npos);
    // Passphrase and digest are both right, which leaves the work factor as the reason to refuse.
    auto r = decrypt_archive(dir / "a.age", dir / "out", secret(), sha256(bytes), cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Authentication);
    EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(ArchiveTest, DecryptRefusesAnArchiveChangedAfterItsDigestWasTaken) {
    write_archive(dir / "a.age", random_bytes(1000), 10);
    auto bytes = read_file(dir / "a.age");
    // Taken before the change, as a caller would have stored it when the archive was made.
    const Digest recorded = sha256(bytes);
    bytes.back() ^= 1;
    ::unlink((dir / "a.age").c_str());
    write_file(dir / "a.age", bytes);
    auto r = decrypt_archive(dir / "a.age", dir / "out", secret(), recorded, cancel);
    ASSERT_FALSE(r.has_value());
    // The changed byte belongs to the last chunk's tag, so decryption would fail too.
    // DigestChanged has to win, as it tells the caller that the file differs from the recorded
    // one, where Authentication could also mean a wrong passphrase.
    EXPECT_EQ(r.error(), Error::DigestChanged);
    EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(ArchiveTest, DecryptNeverOverwritesItsOutput) {
    const auto plain = random_bytes(1000);
    write_archive(dir / "a.age", plain, 10);
    // Everything else about the call is valid, so the existing name alone is the reason to refuse,
    // and its four bytes must remain.
    write_file(dir / "out", bytes_of("mine"));
    auto r = decrypt_archive(dir / "a.age", dir / "out", secret(), sha256(read_file(dir / "a.age")),
                             cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::DestinationExists);
    EXPECT_EQ(read_file(dir / "out").size(), 4u);
}

TEST_F(ArchiveTest, DecryptWriteFailuresAreTheOutputsNotTheArchives) {
    write_archive(dir / "a.age", random_bytes(100'000), 10);
    const Digest digest = sha256(read_file(dir / "a.age"));
    // EIO on the output is Io here and not Authentication: the archive is intact, and a caller
    // must not conclude that it is damaged or that the passphrase is wrong.
    const std::pair<int, Error> cases[] = {
        {ENOSPC, Error::InsufficientSpace}, {EDQUOT, Error::InsufficientSpace}, {EIO, Error::Io}};
    // Each round uses the same output name. If a failed run left its file behind, the next one
    // would report DestinationExists instead.
    for (const auto& [err, kind] : cases) {
        sys::arm({.calls = sys::Write, .nth = 1, .error = err, .before = {}});
        auto r = decrypt_archive(dir / "a.age", dir / "out", secret(), digest, cancel);
        sys::disarm();
        ASSERT_FALSE(r.has_value()) << err;
        EXPECT_EQ(r.error(), kind) << err;
        EXPECT_FALSE(exists(dir / "out")) << err;
    }
}

TEST_F(ArchiveTest, CancelledDecryptionLeavesNoOutput) {
    // At 5 MiB plenty of chunks remain after the first write, so there is still work to stop when
    // the flag goes up.
    write_archive(dir / "a.age", random_bytes(5 * 1024 * 1024), 10);
    const Digest digest = sha256(read_file(dir / "a.age"));
    // A separate flag, because the fixture's own must still be clear for the second half.
    Cancellation early;
    early.cancel();
    EXPECT_EQ(decrypt_archive(dir / "a.age", dir / "out", secret(), digest, early).error(),
              Error::Cancelled);
    EXPECT_FALSE(exists(dir / "out"));
    // Raised while the first block of plaintext is written; seen before the next chunk.
    sys::arm({.calls = sys::Write, .nth = 1, .before = [&] { cancel.cancel(); }});
    auto r = decrypt_archive(dir / "a.age", dir / "out", secret(), digest, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Cancelled);
    EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(ArchiveTest, HeaderMustEndWithinTheFirst64KiB) {
    // Writes filler bytes, a 6-byte MAC line with its leading line feed, and some payload, then
    // returns an open descriptor that the test closes. The last header byte is thus number filler
    // + 6.
    auto header_file = [&](std::size_t filler) {
        std::string text(filler, 'a');
        text += "\n--- \n";
        text += "payload";
        const std::string path = dir / ("h" + std::to_string(filler));
        write_file(path, bytes_of(text));
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    };
    // The MAC line's line feed is byte 65,536.
    const int at_limit = header_file(65'536 - 6);
    ASSERT_TRUE(bounded_header(at_limit, cancel).has_value());
    // The file position is still at the start, so a caller can go on to decrypt from the same
    // descriptor.
    EXPECT_EQ(::lseek(at_limit, 0, SEEK_CUR), 0);
    // One filler byte more moves the line feed to byte 65,537, just out of reach, though the
    // header is otherwise the same.
    const int past_limit = header_file(65'536 - 5);
    EXPECT_EQ(bounded_header(past_limit, cancel).error(), Error::HeaderMissing);

    // Longer than the limit and without a MAC line, so the search has to give up at the bound.
    write_file(dir / "plain", random_bytes(70'000));
    const int not_archive = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(bounded_header(not_archive, cancel).error(), Error::HeaderMissing);
    // Ends right after "---" with no line feed: a header cut short counts as missing, even well
    // under the limit.
    write_file(dir / "short", bytes_of("age-encryption.org/v1\n---"));
    const int truncated = ::open((dir / "short").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(bounded_header(truncated, cancel).error(), Error::HeaderMissing);
    cancel.cancel();
    // The descriptor that succeeded above now gives Cancelled, so the flag decides and not the
    // content.
    EXPECT_EQ(bounded_header(at_limit, cancel).error(), Error::Cancelled);
    for (int fd : {at_limit, past_limit, not_archive, truncated}) ::close(fd);
}

// Adds a finished archive and a separate destination directory. Documents starts out empty, so
// counting its entries shows whatever a publish left there.
class PublishTest : public ArchiveTest {
protected:
    void SetUp() override {
        archive = random_bytes(200'000);
        write_file(dir / "archive.age", archive);
        std::filesystem::create_directory(dir / "Documents");
        ::chmod((dir / "Documents").c_str(), 0755);
    }
    std::vector<std::uint8_t> archive;
};

TEST_F(PublishTest, PublishesAProvenCopy) {
    ASSERT_TRUE(publish_verified(dir / "archive.age", dir / "Documents/Orvel-backup.age", OPERATION,
                                 sha256(archive), cancel)
                    .has_value());
    EXPECT_EQ(read_file(dir / "Documents/Orvel-backup.age"), archive);
    // One entry means that the temporary name used while copying is gone once the copy has its
    // final name.
    EXPECT_EQ(entries(dir / "Documents"), 1u);
}

TEST_F(PublishTest, AFailedFlushOfTheCopyIsReportedAndLeavesNothing) {
    // The flush runs beside the second pass over the copy; its failure still decides.
    sys::arm({.calls = sys::Sync, .nth = 1, .error = EIO, .before = {}});
    auto r = publish_verified(dir / "archive.age", dir / "Documents/Orvel-backup.age", OPERATION,
                              sha256(archive), cancel);
    sys::disarm();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Io);
    // The copy was complete but not known to be on disk, so it must be removed under its temporary
    // name too.
    EXPECT_EQ(entries(dir / "Documents"), 0u);
}

TEST_F(PublishTest, NeverReplacesAnExistingDestination) {
    write_file(dir / "Documents/Orvel-backup.age", bytes_of("older backup"), 0644);
    auto r = publish_verified(dir / "archive.age", dir / "Documents/Orvel-backup.age", OPERATION,
                              sha256(archive), cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::DestinationExists);
    // The 12 bytes of "older backup" are still there, and the entry count below shows that the
    // refused copy left no file beside them.
    EXPECT_EQ(read_file(dir / "Documents/Orvel-backup.age").size(), 12u);
    EXPECT_EQ(entries(dir / "Documents"), 1u);
}

TEST_F(PublishTest, CancelRightBeforeTheRenameLeavesNothing) {
    // The last read is the end of the file in the second pass over the copy: after it no chunk
    // test follows, so only the check right before the rename can see the flag raised there.
    sys::arm({.calls = sys::Read});
    ASSERT_TRUE(publish_verified(dir / "archive.age", dir / "Documents/first.age", OPERATION,
                                 sha256(archive), cancel));
    const std::uint64_t reads = sys::counted();
    // Aims at the last read by its number from the first run. That works because both runs copy
    // the same archive and so make the same number of reads.
    sys::arm({.calls = sys::Read, .nth = reads, .before = [&] { cancel.cancel(); }});
    auto r = publish_verified(dir / "archive.age", dir / "Documents/Orvel-backup.age", OPERATION,
                              sha256(archive), cancel);
    // Confirms the aim: a different count would mean that the flag was raised at some other point,
    // and the test would no longer cover the check before the rename.
    EXPECT_EQ(sys::counted(), reads);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Cancelled);
    EXPECT_EQ(entries(dir / "Documents"), 1u) << "only the first, uncancelled copy";
    EXPECT_FALSE(exists(dir / "Documents/Orvel-backup.age"));
}

TEST_F(PublishTest, RefusesAWrongDigestAndABadOperation) {
    auto wrong = sha256(archive);
    // Alters the last byte, so a comparison that stopped early would miss it.
    wrong[31] ^= 1;
    auto r =
        publish_verified(dir / "archive.age", dir / "Documents/x.age", OPERATION, wrong, cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::DigestChanged);
    EXPECT_EQ(entries(dir / "Documents"), 0u);

    for (const char* op :
         {"0B5E1C4A-9D2F-4A61-8C3E-7F00AA12BC34", "0b5e1c4a-9d2f-4a61-8c3e-7f00aa12bc3",
          "../../../etc/passwd-aaaa-bbbb-cccccccccccc"}) {
        // The digest is correct here, so the operation id alone causes the refusal. It must be a
        // lower-case UUID; one in upper case, one a character short and one containing path
        // separators are all refused as Unsafe.
        r = publish_verified(dir / "archive.age", dir / "Documents/x.age", op, sha256(archive),
                             cancel);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::Unsafe) << op;
    }
    EXPECT_EQ(entries(dir / "Documents"), 0u);
}

}  // namespace
}  // namespace orvel::backup::test
