/*
 * Checks the command-line tool's contract: its error codes, argument handling, key parsing and
 * silence about the signing key. The argument table goes through run() and takes its key from the
 * environment, while the Tool tests go through run_tool(), which receives the key among its
 * options. Both return an exit code with the output and error texts. In the table, exit code 2
 * comes with the usage text and exit code 1 with a single line holding an error code. Tests that
 * change the signing-key variable unset it before they end, because it belongs to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "source_fixture.hpp"

namespace companion_builder::testing {
namespace {

// A code's numeric value is its position in this list, so order matters as much as spelling. The
// package codes hold 0 to 15 and the tool's own hold 16 to 21; inserting one in the middle shifts
// each value after it.
TEST(CliError, CarriesThePackageCodesAndItsOwnInOrder) {
    const std::vector<std::string_view> codes = {"PACKAGE_INVALID_EXTENSION",
                                                 "PACKAGE_INVALID_ARCHIVE",
                                                 "PACKAGE_ARCHIVE_LIMIT",
                                                 "PACKAGE_UNSAFE_PATH",
                                                 "PACKAGE_UNSUPPORTED_ENTRY",
                                                 "PACKAGE_DUPLICATE_PATH",
                                                 "PACKAGE_INVALID_MANIFEST",
                                                 "PACKAGE_UNKNOWN_PUBLISHER",
                                                 "PACKAGE_INVALID_SIGNATURE",
                                                 "PACKAGE_INVALID_INVENTORY",
                                                 "PACKAGE_HASH_MISMATCH",
                                                 "PACKAGE_INVALID_CONTENT",
                                                 "PACKAGE_INVALID_METADATA",
                                                 "PACKAGE_INVALID_THEME",
                                                 "PACKAGE_INVALID_IMAGE",
                                                 "PACKAGE_INCOMPATIBLE_APP_VERSION",
                                                 "USAGE",
                                                 "INVALID_ARGUMENTS",
                                                 "INVALID_SOURCE",
                                                 "INVALID_IMAGE",
                                                 "INVALID_KEY",
                                                 "OUTPUT_ERROR"};
    // Stops the test on a mismatch, since the loop uses every value below count as an index into
    // codes.
    ASSERT_EQ(codes.size(), CliError::count);
    for (std::uint8_t value = 0; value < CliError::count; ++value) {
        const auto error = CliError::from_value(value);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), codes[value]);
        EXPECT_EQ(error->value(), value);
    }
    // The 22 codes fill 0 to 21, so 22 is the first value past the end and must give no error
    // object.
    EXPECT_FALSE(CliError::from_value(22));
    // A package error converts to a CliError and keeps its position: PACKAGE_INVALID_THEME is the
    // fourteenth entry, hence 13.
    EXPECT_EQ(CliError(companion_package::PackageError::InvalidTheme).value(), 13);
}

// One command line and its expected ending. The name becomes part of the generated test's name, so
// it must be unique within the table and use only letters, digits and underscores.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    // Chooses between the valid test key and no variable at all. The verify rows leave it false,
    // which shows that verifying gets by without a signing key.
    bool with_key;
    int exit_code;
    std::string err;  // empty: the usage output
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, EndWithTheirCodeAndExitCode) {
    const auto& c = GetParam();
    // Both branches set the state explicitly, so a key exported in the developer's shell cannot
    // change a row's result.
    if (c.with_key)
        ::setenv("ORVEL_COMPANION_SIGNING_KEY_HEX", test_key_hex().c_str(), 1);
    else
        ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
    const auto output = run(c.args);
    ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
    EXPECT_EQ(output.exit_code, c.exit_code);
    // An empty err stands for the usage text, so a row cannot express "nothing on the error side".
    // No row needs that, as all of them end in failure.
    EXPECT_EQ(output.err, c.err.empty() ? usage_output() : c.err);
    EXPECT_EQ(output.out, "");
}

const std::string pk = test_public_key_hex();
// Has the full 64 hex digits, so a refusal must come from decoding the point and not from the
// length or digit check.
const std::string not_a_point = "02" + std::string(62, '0');

// Besides the outcomes, the rows fix the order of checks. build looks at the key before the
// version: "0.8" without a key gives INVALID_KEY and exit code 1, but with a key it gives the
// usage text and 2. verify does the reverse: version "1" with key "zz" ends in usage. The
// extension is judged before the file is opened, as the nonexistent p.zip reports
// PACKAGE_INVALID_EXTENSION and not PACKAGE_INVALID_ARCHIVE. Options are matched by exact spelling
// and position, so swapping --source and --output is a usage error.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgumentCase{"none", {}, false, 2, ""}, ArgumentCase{"build_alone", {"build"}, true, 2, ""},
        ArgumentCase{"verify_with_eight",
                     {"verify", "--package", "p.orvel-companion", "--app-version", "1.0.0",
                      "--key-id", "k", "--public-key-hex"},
                     false,
                     2,
                     ""},
        ArgumentCase{
            "output_before_source",
            {"build", "--output", "p.orvel-companion", "--source", "src", "--app-version", "1.0.0"},
            true,
            2,
            ""},
        ArgumentCase{
            "misspelt_subcommand",
            {"Build", "--source", "src", "--output", "p.orvel-companion", "--app-version", "1.0.0"},
            true,
            2,
            ""},
        ArgumentCase{
            "misspelt_option",
            {"build", "--Source", "src", "--output", "p.orvel-companion", "--app-version", "1.0.0"},
            true,
            2,
            ""},
        ArgumentCase{"extra_argument",
                     {"build", "--source", "src", "--output", "p.orvel-companion", "--app-version",
                      "1.0.0", "x"},
                     true,
                     2,
                     ""},
        ArgumentCase{"verify_short_version",
                     {"verify", "--package", "p.orvel-companion", "--app-version", "0.8",
                      "--key-id", "k", "--public-key-hex", pk},
                     false,
                     2,
                     ""},
        ArgumentCase{
            "build_short_version_without_key",
            {"build", "--source", "src", "--output", "p.orvel-companion", "--app-version", "0.8"},
            false,
            1,
            "INVALID_KEY\n"},
        ArgumentCase{
            "build_short_version_with_key",
            {"build", "--source", "src", "--output", "p.orvel-companion", "--app-version", "0.8"},
            true,
            2,
            ""},
        ArgumentCase{"short_public_key",
                     {"verify", "--package", "p.orvel-companion", "--app-version", "1.0.0",
                      "--key-id", "k", "--public-key-hex", pk.substr(1)},
                     false,
                     1,
                     "INVALID_KEY\n"},
        ArgumentCase{"public_key_not_a_point",
                     {"verify", "--package", "p.orvel-companion", "--app-version", "1.0.0",
                      "--key-id", "k", "--public-key-hex", not_a_point},
                     false,
                     1,
                     "INVALID_KEY\n"},
        ArgumentCase{"bad_version_before_bad_key",
                     {"verify", "--package", "p.orvel-companion", "--app-version", "1", "--key-id",
                      "k", "--public-key-hex", "zz"},
                     false,
                     2,
                     ""},
        ArgumentCase{"missing_package",
                     {"verify", "--package", "/nonexistent/p.orvel-companion", "--app-version",
                      "1.0.0", "--key-id", "k", "--public-key-hex", pk},
                     false,
                     1,
                     "PACKAGE_INVALID_ARCHIVE\n"},
        ArgumentCase{"package_without_extension",
                     {"verify", "--package", "/nonexistent/p.zip", "--app-version", "1.0.0",
                      "--key-id", "k", "--public-key-hex", pk},
                     false,
                     1,
                     "PACKAGE_INVALID_EXTENSION\n"},
        ArgumentCase{"missing_source",
                     {"build", "--source", "/nonexistent/src", "--output",
                      "/tmp/orvel-never.orvel-companion", "--app-version", "1.0.0"},
                     true,
                     1,
                     "INVALID_SOURCE\n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SigningKey, AcceptsExactlySixtyFourHexDigitsOfEitherCase) {
    const std::string lower = test_key_hex();
    std::string upper = lower;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto a = signing_key_from_hex(lower);
    const auto b = signing_key_from_hex(upper);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Equal public keys show that both spellings were read as the same seed.
    EXPECT_EQ(a->public_key(), b->public_key());
    // The lengths are 63, 65, 65, 64, 64 and 0. The two of length 64, one with a leading space and
    // one ending in "g", pass a bare length check and must fail on their characters.
    for (const std::string& bad : {lower.substr(1), lower + "0", lower + "\n",
                                   " " + lower.substr(1), lower.substr(0, 63) + "g", std::string()})
        EXPECT_EQ(signing_key_from_hex(bad).error(), CliError::InvalidKey) << bad.size();
}

// Walks one variable through three states: absent, malformed and valid. Each call must see the
// current value, so a result cached from the first call would fail the last check.
TEST(SigningKey, IsReadFromTheEnvironmentOnly) {
    ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
    EXPECT_EQ(signing_key_from_environment().error(), CliError::InvalidKey);
    ::setenv("ORVEL_COMPANION_SIGNING_KEY_HEX", (test_key_hex() + "\n").c_str(), 1);
    // The trailing newline makes 65 characters and is refused, not trimmed.
    EXPECT_EQ(signing_key_from_environment().error(), CliError::InvalidKey);
    ::setenv("ORVEL_COMPANION_SIGNING_KEY_HEX", test_key_hex().c_str(), 1);
    EXPECT_TRUE(signing_key_from_environment());
    ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
}

TEST(SigningKey, SignsLikeTheStandardTestVector) {
    // First test vector of the Ed25519 standard: empty message.
    const auto key =
        signing_key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    ASSERT_TRUE(key);
    EXPECT_EQ(orvel::hex_lower(key->public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, which
    // is why the result can be compared with a fixed string.
    const auto signature = key->sign({});
    ASSERT_TRUE(signature);
    EXPECT_EQ(orvel::hex_lower(*signature),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
              "39701cf9b46bd"
              "25bf5f0595bbe24655141438e7a100b");
}

TEST(VerifyingKey, MustDecodeToACurvePoint) {
    EXPECT_TRUE(verifying_key_from_hex(test_public_key_hex()));
    // The public key of the test vector above in capitals, so either case is accepted here too.
    EXPECT_TRUE(
        verifying_key_from_hex("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"));
    // Keys are little-endian, so a leading 01 followed by zeros means y = 1, whose x is 0. Being a
    // valid encoding is enough; the parser does not turn away this special point.
    EXPECT_TRUE(verifying_key_from_hex("01" + std::string(62, '0')));  // the neutral point
    EXPECT_EQ(verifying_key_from_hex(not_a_point).error(), CliError::InvalidKey);
    // y = p is not a canonical encoding; x = 0 cannot carry the sign bit.
    EXPECT_EQ(verifying_key_from_hex("ed" + std::string(60, 'f') + "7f").error(),
              CliError::InvalidKey);
    // Same y = 1 as the accepted neutral point, but the final 80 sets the top bit, which holds the
    // sign of x.
    EXPECT_EQ(verifying_key_from_hex("01" + std::string(60, '0') + "80").error(),
              CliError::InvalidKey);
    EXPECT_EQ(verifying_key_from_hex(test_public_key_hex() + " ").error(), CliError::InvalidKey);
}

TEST(Tool, NoArgumentsPrintsUsageAndExitsWithTwo) {
    const auto result = run_tool({});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage_output());
    // Other tests compare against usage_output() itself, so this literal is what pins the wording.
    // A deliberate change to the usage text has to be made here as well.
    EXPECT_EQ(usage_output(),
              "USAGE\nUsage:\n"
              "  orvel-companion build --source <directory> --output <package.orvel-companion> "
              "--app-version <semver>\n"
              "  orvel-companion verify --package <package.orvel-companion> --app-version <semver> "
              "--key-id <id> "
              "--public-key-hex <64-hex>\n"
              "\n"
              "build reads its 32-byte signing key from ORVEL_COMPANION_SIGNING_KEY_HEX.\n");
}

// Looks for the whole key in either case and for its first 16 digits, so a message that prints
// only a shortened key is caught too. Expects key_hex in lower case.
bool mentions_key(const std::string& text, const std::string& key_hex) {
    std::string upper = key_hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text.find(key_hex) != std::string::npos || text.find(upper) != std::string::npos ||
           text.find(key_hex.substr(0, 16)) != std::string::npos;
}

// Drives the tool through success and several kinds of failure with the key present, then searches
// everything it printed and the package it wrote.
TEST(Tool, NeverShowsTheSigningKey) {
    TempDir dir;
    write_source(dir.path() / "source");
    const std::string key = test_key_hex();
    const auto build = [&](const std::string& output, const std::string& version) {
        return run_tool({"build", "--source", (dir.path() / "source").string(), "--output",
                         (dir.path() / output).string(), "--app-version", version},
                        {.signing_key = key, .cwd = {}});
    };
    // The last run appends a digit, giving 65. An error message that echoed the malformed value
    // would still contain the original 64 digits, so mentions_key finds it.
    const std::vector<ProcessResult> runs = {
        build("ok.orvel-companion", "1.0.0"),   // success
        build("old.orvel-companion", "0.5.0"),  // package check fails
        build("bad.zip", "1.0.0"),              // output refused
        build("v.orvel-companion", "1"),        // usage
        run_tool(
            {"build", "--source", "x", "--output", "y.orvel-companion", "--app-version", "1.0.0"},
            {.signing_key = key + "0", .cwd = {}}),  // malformed key
    };
    // Only the first run has to succeed, because its package is read back below. Without this
    // check a failed build would surface later as a confusing file error.
    ASSERT_EQ(runs[0].exit_code, 0) << runs[0].err;
    for (const auto& r : runs) {
        EXPECT_FALSE(mentions_key(r.out, key));
        EXPECT_FALSE(mentions_key(r.err, key));
    }
    // Neither the seed's text nor its bytes are written into the package.
    const auto package = read_file(dir.path() / "ok.orvel-companion");
    const std::string package_text(package.begin(), package.end());
    EXPECT_FALSE(mentions_key(package_text, key));
    // Counts up from 1 to 32. The search below proves something only while test_key_hex() spells
    // these same bytes, so the two must change together.
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    // The text search above cannot see a seed stored in binary form, so the raw bytes are searched
    // for separately.
    EXPECT_EQ(std::search(package.begin(), package.end(), seed.begin(), seed.end()), package.end());
}

}  // namespace
}  // namespace companion_builder::testing
