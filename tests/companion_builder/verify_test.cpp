/*
 * Runs the verify command on copies of a signed package and compares exit code, standard output
 * and error text. The suite setup builds the package and keeps its directory, report and bytes in
 * static pointers, which the tests only read; their copies go into a TempDir of their own. Most
 * tests call the command in-process, while the last one starts the built tool. The parameterised
 * suite alters one byte at a place found by searching for entry names and expects an error code
 * that depends on where that byte lies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "source_fixture.hpp"

namespace companion_builder::testing {
namespace {

// One package built in-process for the whole suite; each test works on its own copy.
class VerifyTest : public ::testing::Test {
protected:
    // GoogleTest calls this once for VerifyTest and again for OneByteChanged, which inherits it.
    // Each of the two suites therefore builds its own package, and the teardown in between has
    // deleted the earlier one.
    static void SetUpTestSuite() {
        shared = new TempDir();
        write_source(shared->path() / "source");
        auto key = signing_key_from_hex(test_key_hex());
        // A fatal assertion returns from this function, so key and report are not dereferenced
        // when they hold an error.
        ASSERT_TRUE(key);
        auto report = build_package(shared->path() / "source", shared->path() / "p.orvel-companion",
                                    *semver::parse("1.0.0"), *key);
        ASSERT_TRUE(report) << report.error().code();
        built_report = new PackageReport(*report);
        package_bytes = new Bytes(read_file(shared->path() / "p.orvel-companion"));
    }
    static void TearDownTestSuite() {
        delete shared;
        delete built_report;
        delete package_bytes;
    }

    // The defaults describe a check that succeeds, so a test overrides just the argument it is
    // about.
    CliOutput verify(const fs::path& package, const std::string& key_id = test_key_id,
                     const std::string& public_key = test_public_key_hex(),
                     const std::string& app_version = "1.0.0") {
        return run(std::vector<std::string>{"verify", "--package", package.string(),
                                            "--app-version", app_version, "--key-id", key_id,
                                            "--public-key-hex", public_key});
    }

    // The name is a parameter because the command also judges the file's extension.
    fs::path copy(const Bytes& bytes, const std::string& name = "copy.orvel-companion") {
        const fs::path path = dir.path() / name;
        write_file(path, bytes);
        return path;
    }

    static inline TempDir* shared = nullptr;
    static inline PackageReport* built_report = nullptr;
    static inline Bytes* package_bytes = nullptr;
    // GoogleTest creates a new fixture object for each test, so this directory starts empty every
    // time.
    TempDir dir;
};

TEST_F(VerifyTest, ReportsTheSameSixLinesAsTheBuild) {
    const auto result = verify(copy(*package_bytes));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, report_lines(*built_report));
    EXPECT_EQ(built_report->bytes, package_bytes->size());
    // A SHA-256 digest has 32 bytes, written as two hex digits each.
    EXPECT_EQ(built_report->sha256.size(), 64u);
    EXPECT_EQ(built_report->sha256, *sha256_file(shared->path() / "p.orvel-companion"));
}

TEST_F(VerifyTest, NeverChangesThePackage) {
    const auto path = copy(*package_bytes);
    // A run with a foreign key id comes first and a good one second, so both the refusing and the
    // accepting path are covered.
    verify(path, "someone-else");
    verify(path);
    EXPECT_EQ(read_file(path), *package_bytes);
    // The copy must be the sole entry: neither run may leave a temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Throws when the text is missing, so a changed package layout fails the test instead of altering
// a byte at a wrong offset.
std::size_t find_text(const Bytes& bytes, std::string_view text, std::size_t from = 0) {
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                text.begin(), text.end());
    if (it == bytes.end()) throw std::runtime_error("not found");
    return static_cast<std::size_t>(it - bytes.begin());
}

struct ByteChange {
    const char* name;
    // A function and not a number, because the table is made before the suite setup has built the
    // package whose bytes it searches.
    std::function<std::size_t(const Bytes&)> offset;
    std::uint8_t value;  // xor mask
    std::string code;
};

class OneByteChanged : public VerifyTest, public ::testing::WithParamInterface<ByteChange> {};

TEST_P(OneByteChanged, GivesItsPackageCodeAndExitOne) {
    Bytes bytes = *package_bytes;
    // Xor keeps the length, and the masks used here have a single bit set, so exactly one bit
    // differs.
    bytes[GetParam().offset(bytes)] ^= GetParam().value;
    const auto result = verify(copy(bytes));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, GetParam().code + "\n");
    EXPECT_EQ(result.out, "");
}

// Local header name of an entry, and its central directory name (the second occurrence).
std::size_t local_name(const Bytes& b, std::string_view name) {
    return find_text(b, name);
}
// Searching on from the end of the first hit skips the local header. This holds as long as the
// name does not also occur in between, for example in uncompressed data.
std::size_t central_name(const Bytes& b, std::string_view name) {
    return find_text(b, name, local_name(b, name) + name.size());
}

// Adding the name's length leads to the entry's data when its local header has no extra field:
// "signature.ed25519" has 17 characters, so + 17 + 20 is byte 20 of the data. External attributes
// start at offset 38 of the 46-byte central header and are little-endian, so + 3 reaches their top
// byte, where 0x81 ^ 0x20 gives 0xA1. The mask 0x20 also turns the c of "companion" into C. An end
// record without a comment is 22 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Table, OneByteChanged,
    ::testing::Values(
        // The signature's stored data: the CRC no longer matches, so the signature cannot be read.
        ByteChange{"signature_data",
                   [](const Bytes& b) { return local_name(b, "signature.ed25519") + 17 + 20; },
                   0x01, "PACKAGE_INVALID_SIGNATURE"},
        ByteChange{"manifest_data",
                   [](const Bytes& b) { return local_name(b, "manifest.json") + 13 + 40; }, 0x01,
                   "PACKAGE_INVALID_MANIFEST"},
        // The central directory no longer names the entry its local header names.
        ByteChange{"central_name_upper_case",
                   [](const Bytes& b) { return central_name(b, "companion/meta.json"); }, 0x20,
                   "PACKAGE_INVALID_ARCHIVE"},
        // External attributes (46 bytes before the name) turn 0100644 into a symbolic link 0120644.
        ByteChange{
            "central_mode_link",
            [](const Bytes& b) { return central_name(b, "companion/meta.json") - 46 + 38 + 3; },
            0x20, "PACKAGE_UNSUPPORTED_ENTRY"},
        ByteChange{"end_record_signature", [](const Bytes& b) { return b.size() - 22; }, 0x01,
                   "PACKAGE_INVALID_ARCHIVE"},
        ByteChange{
            "content_data",
            [](const Bytes& b) { return local_name(b, "companion/persona/core.md") + 25 + 4; },
            0x01, "PACKAGE_INVALID_CONTENT"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(VerifyTest, AnotherKeyIdIsAnUnknownPublisher) {
    // The public key is still the right one; the id alone differs from the descriptor's.
    const auto result = verify(copy(*package_bytes), "another-publisher");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "PACKAGE_UNKNOWN_PUBLISHER\n");
}

TEST_F(VerifyTest, AnotherKeyUnderTheSameIdIsAnInvalidSignature) {
    // Sixty-four sevens are a well-formed seed of 32 bytes 0x77, so this key differs from the
    // fixture's without being malformed.
    const auto other = signing_key_from_hex(std::string(64, '7'));
    ASSERT_TRUE(other);
    const auto result =
        verify(copy(*package_bytes), test_key_id, orvel::hex_lower(other->public_key()));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "PACKAGE_INVALID_SIGNATURE\n");
}

TEST_F(VerifyTest, ValidContentUnderAnotherExtensionIsRefused) {
    // The bytes are those of the good package, so the refusal rests on the name alone.
    const auto result = verify(copy(*package_bytes, "copy.zip"));
    EXPECT_EQ(result.err, "PACKAGE_INVALID_EXTENSION\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST_F(VerifyTest, AppVersionBelowTheMinimumIsIncompatible) {
    // Just below the 0.6.0 that the descriptor asks for.
    const auto result = verify(copy(*package_bytes), test_key_id, test_public_key_hex(), "0.5.9");
    EXPECT_EQ(result.err, "PACKAGE_INCOMPATIBLE_APP_VERSION\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST_F(VerifyTest, ToolVerifiesThroughASymbolicLink) {
    const auto path = copy(*package_bytes);
    // Link and target both carry the expected extension, so following the link is all that differs
    // from a plain run.
    fs::create_symlink(path, dir.path() / "link.orvel-companion");
    const auto result = run_tool(
        {"verify", "--package", (dir.path() / "link.orvel-companion").string(), "--app-version",
         "1.0.0", "--key-id", test_key_id, "--public-key-hex", test_public_key_hex()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, report_lines(*built_report));
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace companion_builder::testing
