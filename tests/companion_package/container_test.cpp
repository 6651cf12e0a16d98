/*
 * Tests how a package archive is opened, checked and read, from single rules for names, ids, keys
 * and limits up to whole files on disk. Most archives are built in memory by write_zip with one
 * field spoiled, then passed to the verifier, which must answer with one exact error code. Where a
 * value sits just inside a limit, the test expects the error of a later step, which proves that
 * the limit let it through. The bounded reader is also tested directly, with a budget that its
 * reads use up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace companion_package {
namespace {

using testing::Bytes;
using testing::to_bytes;
using testing::ZipEntrySpec;

// Runs the whole verification in memory and returns the error. If an archive is accepted by
// mistake, the result is 255, which matches no real code, so the caller's comparison fails as
// well.
PackageError code_of(std::span<const std::uint8_t> archive) {
    auto result =
        verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(), false);
    EXPECT_FALSE(result.has_value());
    return result ? PackageError{255} : result.error();
}

// The fields not set here keep their defaults, which give a well-formed entry. A test then changes
// just the one it is about.
ZipEntrySpec entry(std::string name, std::string_view data = "x") {
    return {.name = std::move(name), .data = to_bytes(data)};
}

// Has the 64 bytes that the signature entry must have, so an archive that carries it is not
// refused for the signature's length.
const Bytes signature64(64, 0);

// Pins the numbers as well as the texts, so reordering the enum breaks this test. The install
// errors continue the numbering at 16, right after the last value here.
TEST(PackageError, CodesAndTextsAreFixed) {
    EXPECT_EQ(error_code(PackageError::InvalidExtension), 0);
    EXPECT_EQ(error_code(PackageError::IncompatibleAppVersion), 15);
    EXPECT_EQ(error_text(PackageError::InvalidExtension), "PACKAGE_INVALID_EXTENSION");
    EXPECT_EQ(error_text(PackageError::ArchiveLimit), "PACKAGE_ARCHIVE_LIMIT");
    EXPECT_EQ(error_text(PackageError::HashMismatch), "PACKAGE_HASH_MISMATCH");
    EXPECT_EQ(error_text(PackageError::IncompatibleAppVersion), "PACKAGE_INCOMPATIBLE_APP_VERSION");
}

TEST(TrustStore, RefusesKeysThatAreNotEd25519PointsAndRepeatedIds) {
    TrustStore store;
    EXPECT_TRUE(store.add("k", testing::test_public_key()));
    EXPECT_FALSE(store.add("k", testing::test_public_key()));
    // An Ed25519 key holds y in little-endian order, with the sign of x in the top bit of byte 31.
    // Setting that byte to 0x7F leaves the sign clear and every bit of y set, and p is 2^255 - 19.
    Ed25519PublicKey above_p{};
    above_p.fill(0xFF);
    above_p[31] = 0x7F;  // y = 2^255 - 1, not below p
    EXPECT_FALSE(store.add("a", above_p));
    Ed25519PublicKey y2{};
    y2[0] = 2;  // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square
    EXPECT_FALSE(store.add("b", y2));
    Ed25519PublicKey y1{};
    y1[0] = 1;  // y = 1, x = 0: the neutral point decodes
    EXPECT_TRUE(store.add("c", y1));
    // Zero has no negative, so a set sign bit together with x = 0 is not a valid encoding.
    y1[31] = 0x80;  // x = 0 with the sign bit set does not
    EXPECT_FALSE(store.add("d", y1));
    EXPECT_EQ(store.find("k"), store.find("k"));
    EXPECT_EQ(store.find("missing"), nullptr);
}

TEST(ArchivePath, FollowsThePathRule) {
    struct Case {
        std::string path;
        bool safe;
    };
    // A dot segment is refused only when it is exactly one or two dots, so three dots pass. Upper
    // case is refused altogether. The string with a NUL is given its length, since the literal
    // alone would end at the NUL.
    const std::vector<Case> cases = {
        {"companion/meta.json", true},
        {"a", true},
        {"a-b_c.d/e~f", true},
        {"", false},
        {"Companion/meta.json", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../b", false},
        {"./a", false},
        {"a//b", false},
        {"themes/", false},
        {"a/.", false},
        {"caf\xc3\xa9", false},
        {"...", true},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_archive_path(c.path), c.safe) << c.path;
}

// Besides the shape, two characters are fixed: index 14 must be the version digit 4, and index 19
// must be 8, 9, a or b. The first two ids have 9 and b there.
TEST(CompanionId, AcceptsOnlyLowerCaseVersion4Uuids) {
    EXPECT_TRUE(valid_companion_id("3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"));
    EXPECT_TRUE(valid_companion_id("00000000-0000-4000-b000-000000000000"));
    EXPECT_FALSE(valid_companion_id("3F2C9A1E-7B4D-4C2A-9E1F-0A1B2C3D4E5F"));
    // One letter here is a non-ASCII look-alike of e. It takes two bytes in UTF-8, so the text is
    // also one byte too long.
    EXPECT_FALSE(valid_companion_id("3f2c9a1e-7b4d-4c2a-cе1f-0a1b2c3d4e5f"));
    EXPECT_FALSE(valid_companion_id("3f2c9a1e-7b4d-4c2a-c e1f-0a1b2c3d4e5"));
    EXPECT_FALSE(valid_companion_id("3f2c9a1e-7b4d-4c2a-ce1f-0a1b2c3d4e5f"));  // 'c' at 19
    EXPECT_FALSE(valid_companion_id("3f2c9a1e-7b4d-3c2a-9e1f-0a1b2c3d4e5f"));  // version 3
    // One dash is missing and a digit is added at the end, so the length is still 36. The
    // positions of the dashes have to be checked too.
    EXPECT_FALSE(valid_companion_id("3f2c9a1e7b4d-4c2a-9e1f-0a1b2c3d4e5f0"));
    EXPECT_FALSE(valid_companion_id("3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5"));
}

// The limit comes from the path alone: 2 MiB for the card, 20 MiB for a background, 256 KiB for
// core.md, 32 KiB for appearance.md and 8 KiB for compact.md. Other paths here fall back to 1 MiB.
TEST(ContentPaths, LimitsAndMimeTypesFollowThePath) {
    EXPECT_EQ(content_limit("companion/presentation/card.webp"), 2'097'152u);
    EXPECT_EQ(content_limit("themes/standard/background/background.jpg"), 20'971'520u);
    EXPECT_EQ(content_limit("companion/persona/core.md"), 262'144u);
    EXPECT_EQ(content_limit("themes/x/appearance.md"), 32'768u);
    EXPECT_EQ(content_limit("companion/persona/compact.md"), 8'192u);
    EXPECT_EQ(content_limit("companion/persona/locales/pt-pt/voice.md"), 8'192u);
    // The folder en does not count as a persona locale, so the same file name gets the general 1
    // MiB and not the 8 KiB that it has under pt-pt.
    EXPECT_EQ(content_limit("companion/persona/locales/en/voice.md"), 1'048'576u);
    EXPECT_EQ(content_limit("companion/meta.json"), 1'048'576u);
    EXPECT_EQ(expected_mime("a.json"), "application/json");
    EXPECT_EQ(expected_mime("a.md"), "text/markdown");
    EXPECT_EQ(expected_mime("a.webp"), "image/webp");
    EXPECT_EQ(expected_mime("a.jpeg"), "image/jpeg");
    // Extensions are compared case-sensitively, and a type outside the list gives no value.
    EXPECT_EQ(expected_mime("a.JPG"), std::nullopt);
    EXPECT_EQ(expected_mime("a.png"), std::nullopt);
    EXPECT_TRUE(is_image_path("x/y.jpg"));
    EXPECT_FALSE(is_image_path("x/y.md"));
    EXPECT_EQ(persona_locale_file("companion/persona/locales/de/compact.md"), "compact.md");
    // Both halves of the path must match: pt is no accepted locale although pt-pt is, and core.md
    // is no locale file even under de.
    EXPECT_EQ(persona_locale_file("companion/persona/locales/pt/compact.md"), std::nullopt);
    EXPECT_EQ(persona_locale_file("companion/persona/locales/de/core.md"), std::nullopt);
}

// A generated corpus of hostile archives, each with the one code it must yield.
struct HostileCase {
    std::string name;
    // A function and not the finished bytes, so each archive is built when its turn comes and
    // freed before the next. Some of them take several megabytes.
    std::function<Bytes()> make;
    PackageError expected;
};

// Names the entries f0, f1 and so on. All are distinct, so a test of the count can't fail on
// duplicate names.
Bytes entries_named(std::size_t count) {
    std::vector<ZipEntrySpec> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(entry("f" + std::to_string(i)));
    return testing::write_zip(entries);
}

Bytes with_mode(std::uint32_t mode) {
    auto e = entry("link");
    // The Unix mode sits in the upper 16 bits of the external attributes. For example, 0120777 is
    // 0xA1FF and becomes 0xA1FF0000.
    e.external_attributes = mode << 16;
    return testing::write_zip({e});
}

// The manifest is stored without compression. A long run of spaces would otherwise deflate beyond
// the allowed ratio and be refused as ArchiveLimit before the manifest was read.
Bytes manifest_archive(std::string manifest) {
    return testing::write_zip({{.name = "manifest.json", .data = to_bytes(manifest), .method = 0},
                               {.name = "signature.ed25519", .data = signature64}});
}

// Each case should carry a single defect, or at least one that is found before any other, because
// the test expects one exact code. Cases meant to pass a limit have no manifest.json and so end in
// InvalidManifest, one step later.
std::vector<HostileCase> hostile_corpus() {
    std::vector<HostileCase> c;
    c.push_back({"not_a_zip", [] { return to_bytes("this is not an archive at all, just text"); },
                 PackageError::InvalidArchive});
    c.push_back({"empty_file", [] { return Bytes{}; }, PackageError::InvalidArchive});
    c.push_back({"truncated_archive",
                 [] {
                     auto bytes = testing::TestPackage::valid().build();
                     // The directory and the end record are at the end of a ZIP file, so cutting
                     // off half removes what a reader looks for first.
                     bytes.resize(bytes.size() / 2);
                     return bytes;
                 },
                 PackageError::InvalidArchive});
    c.push_back({"end_record_cut_short",
                 [] {
                     auto bytes = entries_named(1);
                     bytes.resize(bytes.size() - 3);
                     return bytes;
                 },
                 PackageError::InvalidArchive});
    c.push_back({"data_before_the_archive",
                 [] {
                     auto bytes = entries_named(1);
                     // Sixteen bytes in front move every record, so the offsets stored in the
                     // archive no longer point at them.
                     bytes.insert(bytes.begin(), 16, 0);
                     return bytes;
                 },
                 PackageError::InvalidArchive});
    c.push_back({"zip64_markers",
                 [] {
                     testing::ZipOptions o;
                     // In the entry count, 0xFFFF is the ZIP marker that the true number is in a
                     // Zip64 record. Such archives are refused.
                     o.recorded_count = 0xFFFF;
                     return testing::write_zip({entry("a")}, o);
                 },
                 PackageError::InvalidArchive});
    c.push_back({"entry_count_disagrees_with_directory",
                 [] {
                     testing::ZipOptions o;
                     o.recorded_count = 2;
                     return testing::write_zip({entry("a")}, o);
                 },
                 PackageError::InvalidArchive});
    c.push_back({"1001_entries", [] { return entries_named(1001); }, PackageError::ArchiveLimit});
    // One entry fewer than the case above. The count is accepted, and verification goes on until
    // it finds no manifest.
    c.push_back({"1000_entries_pass_the_bound", [] { return entries_named(1000); },
                 PackageError::InvalidManifest});
    c.push_back(
        {"no_entries", [] { return testing::write_zip({}); }, PackageError::InvalidManifest});
    // Each pair becomes a case called unsafe_ plus its label. The name with a NUL has 15 bytes: 13
    // for manifest.json, the NUL and an x. Code that stopped at the NUL would take it for the real
    // manifest.
    for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
             {"traversal", "../evil"},
             {"inner_traversal", "themes/../../evil"},
             {"absolute", "/etc/evil"},
             {"backslash", "themes\\evil"},
             {"nul_in_name", std::string("manifest.json\0x", 15)},
             {"upper_case", "Manifest.json"},
             {"doubled_slash", "themes//a"},
             {"directory_entry", "themes/"},
             {"non_ascii", "th\xc3\xa9mes"}}) {
        // The name is captured by value, because the function runs long after this loop has ended.
        c.push_back({"unsafe_" + label, [name] { return testing::write_zip({entry(name)}); },
                     PackageError::UnsafePath});
    }
    c.push_back(
        {"symlink_mode", [] { return with_mode(0120777); }, PackageError::UnsupportedEntry});
    c.push_back(
        {"directory_mode", [] { return with_mode(0040755); }, PackageError::UnsupportedEntry});
    c.push_back({"fifo_mode", [] { return with_mode(0010644); }, PackageError::UnsupportedEntry});
    c.push_back({"device_mode", [] { return with_mode(0060644); }, PackageError::UnsupportedEntry});
    c.push_back({"dos_directory_attribute",
                 [] {
                     // The name has no slash at its end, so only the attribute marks the entry as
                     // a folder.
                     auto e = entry("folder");
                     e.made_by = 20;
                     e.external_attributes = 0x10;
                     return testing::write_zip({e});
                 },
                 PackageError::UnsupportedEntry});
    c.push_back({"encrypted_entry",
                 [] {
                     auto e = entry("a");
                     // Bit 0 of the flags marks an encrypted entry.
                     e.flags = 1;
                     return testing::write_zip({e});
                 },
                 PackageError::InvalidArchive});
    c.push_back({"bzip2_method",
                 [] {
                     auto e = entry("a");
                     e.method = 12;
                     return testing::write_zip({e});
                 },
                 PackageError::InvalidArchive});
    c.push_back({"duplicate_names",
                 [] {
                     // The equal names are not neighbours, so comparing each entry with the one
                     // before it would miss them.
                     return testing::write_zip({entry("a"), entry("b"), entry("a")});
                 },
                 PackageError::DuplicatePath});
    c.push_back({"overlapping_entries",
                 [] {
                     // Many directory records pointing at one compressed body: the classic bomb.
                     Bytes zeros(1 << 20, 0);
                     testing::ZipOptions o;
                     // Adds five more directory records for the body of entry 0. They repeat the
                     // name a, and a megabyte of zeros also deflates far beyond the allowed ratio,
                     // yet the expected code is InvalidArchive. The overlap must therefore be
                     // found before the duplicate and ratio checks.
                     for (int i = 0; i < 5; ++i) o.aliases.emplace_back("a", 0);
                     return testing::write_zip({{.name = "a", .data = zeros}}, o);
                 },
                 PackageError::InvalidArchive});
    c.push_back({"local_name_disagrees",
                 [] {
                     auto e = entry("a");
                     // The directory says a and the local header says b. Both must agree, or two
                     // readers could see different files in one archive.
                     e.local_name = "b";
                     return testing::write_zip({e});
                 },
                 PackageError::InvalidArchive});
    c.push_back({"local_method_disagrees",
                 [] {
                     auto e = entry("a");
                     e.local_method = 0;
                     return testing::write_zip({e});
                 },
                 PackageError::InvalidArchive});
    c.push_back({"local_size_disagrees",
                 [] {
                     auto e = entry("a", "hello");
                     e.method = 0;
                     e.recorded_uncompressed = 4;
                     e.recorded_compressed = 4;
                     auto bytes = testing::write_zip({e});
                     // The entry is the first in the archive, so its local header starts at offset
                     // 0 and this is the low byte of the size field. The directory keeps 4 while
                     // the local header now says 5.
                     bytes[22] = 5;  // local uncompressed size
                     return bytes;
                 },
                 PackageError::InvalidArchive});
    // Four MiB of zeros deflate to a few KiB, a ratio of roughly 1000 to 1.
    c.push_back({"deflate_ratio_above_100",
                 [] { return testing::write_zip({{.name = "a", .data = Bytes(4 << 20, 0)}}); },
                 PackageError::ArchiveLimit});
    c.push_back({"ratio_of_exactly_100_passes",
                 [] {
                     ZipEntrySpec e{.name = "a", .data = {}, .compressed_data = Bytes(10, 0)};
                     // The check uses the recorded sizes: 1000 / 10 is exactly 100 and is allowed.
                     // The verifier then stops for want of a manifest, so the made-up body is not
                     // inflated.
                     e.recorded_uncompressed = 1000;
                     return testing::write_zip({e});
                 },
                 PackageError::InvalidManifest});
    c.push_back({"ratio_just_above_100",
                 [] {
                     ZipEntrySpec e{.name = "a", .data = {}, .compressed_data = Bytes(10, 0)};
                     // In whole numbers 1001 / 10 is also 100, so the check must not round the
                     // ratio down.
                     e.recorded_uncompressed = 1001;
                     return testing::write_zip({e});
                 },
                 PackageError::ArchiveLimit});
    c.push_back({"nothing_compressed_but_something_claimed",
                 [] {
                     // No ratio can be formed with a compressed size of zero. Any claimed content
                     // counts as above the limit, and the check must not divide by zero.
                     ZipEntrySpec e{.name = "a", .data = {}, .compressed_data = Bytes{}};
                     e.recorded_uncompressed = 5;
                     return testing::write_zip({e});
                 },
                 PackageError::ArchiveLimit});
    // Two entries of 0x10000000 bytes, 256 MiB each, add up to exactly 512 MiB and pass. One byte
    // more in each makes 512 MiB + 2 and fails.
    for (const auto& [label, each, expected] :
         std::vector<std::tuple<std::string, std::uint32_t, PackageError>>{
             {"uncompressed_total_of_512_mib_passes", 0x10000000u, PackageError::InvalidManifest},
             {"uncompressed_total_above_512_mib", 0x10000001u, PackageError::ArchiveLimit}}) {
        c.push_back({label,
                     [each] {
                         std::vector<ZipEntrySpec> entries;
                         for (const char* name : {"a", "b"}) {
                             // A body of 3 MiB keeps the ratio at about 85 (256 / 3), below 100,
                             // so only the total can trip the limit.
                             ZipEntrySpec e{
                                 .name = name, .data = {}, .compressed_data = Bytes(3 << 20, 0)};
                             e.recorded_uncompressed = each;
                             entries.push_back(e);
                         }
                         return testing::write_zip(entries);
                     },
                     expected});
    }
    c.push_back(
        {"manifest_crc_mismatch",
         [] {
             auto e = entry("manifest.json", "{}");
             // A wrong checksum shows only once the entry has been read to its end, and it is
             // reported under the code of the entry being read, here the manifest.
             e.crc32 = 1234;
             return testing::write_zip({e, {.name = "signature.ed25519", .data = signature64}});
         },
         PackageError::InvalidManifest});
    c.push_back(
        {"manifest_deflate_stream_cut",
         [] {
             std::string text;
             // A fixed seed gives the same text on every run. Random letters carry about 4.7 bits
             // each, so 2000 of them deflate to well over 1000 bytes and a cut at 100 falls inside
             // the stream.
             std::uint32_t state = 1;
             for (int i = 0; i < 2000; ++i) {
                 state = state * 1664525u + 1013904223u;
                 text += static_cast<char>('a' + (state >> 24) % 26);
             }
             ZipEntrySpec e{.name = "manifest.json", .data = to_bytes(text)};
             Bytes full = testing::write_zip({e});
             // The body starts after the local header of 30 bytes and the name of 13. Only its
             // first 100 bytes are kept, while the data still describes the whole text.
             e.compressed_data = Bytes(full.begin() + 30 + 13, full.begin() + 30 + 13 + 100);
             return testing::write_zip({e, {.name = "signature.ed25519", .data = signature64}});
         },
         PackageError::InvalidManifest});
    // One byte more than 512 KiB (524,288), the most that is read of a manifest.
    c.push_back({"manifest_above_its_read_limit",
                 [] { return manifest_archive(std::string(524'289, ' ')); },
                 PackageError::InvalidManifest});
    c.push_back({"manifest_with_bom", [] { return manifest_archive("\xEF\xBB\xBF{}"); },
                 PackageError::InvalidManifest});
    c.push_back({"manifest_with_duplicate_key",
                 [] {
                     auto m = testing::TestPackage::valid().manifest;
                     std::string text = m.dump();
                     // Inserts a second schema_version right after the opening brace. Many JSON
                     // parsers silently keep one of two equal keys, so the refusal has to be
                     // deliberate.
                     text.insert(1, R"("schema_version":1,)");
                     return manifest_archive(text);
                 },
                 PackageError::InvalidManifest});
    c.push_back({"manifest_with_trailing_data", [] { return manifest_archive("{} {}"); },
                 PackageError::InvalidManifest});
    // The manifest is valid JSON but empty. The missing signature is reported before anything that
    // the manifest lacks.
    c.push_back({"signature_missing",
                 [] { return testing::write_zip({entry("manifest.json", "{}")}); },
                 PackageError::InvalidSignature});
    // The length must be exactly 64, so one byte less and one byte more are both refused.
    c.push_back({"signature_of_63_bytes",
                 [] {
                     return testing::write_zip(
                         {entry("manifest.json", "{}"),
                          {.name = "signature.ed25519", .data = Bytes(63, 0)}});
                 },
                 PackageError::InvalidSignature});
    c.push_back({"signature_of_65_bytes",
                 [] {
                     return testing::write_zip(
                         {entry("manifest.json", "{}"),
                          {.name = "signature.ed25519", .data = Bytes(65, 0)}});
                 },
                 PackageError::InvalidSignature});
    return c;
}

TEST(HostileArchives, EachYieldsItsOneCode) {
    for (const auto& c : hostile_corpus()) {
        // Failures raised inside code_of don't know the case, so the trace adds its name to them.
        SCOPED_TRACE(c.name);
        const Bytes archive = c.make();
        // Comparing the texts makes a failure print readable codes and not bare numbers.
        EXPECT_EQ(error_text(code_of(archive)), error_text(c.expected)) << c.name;
    }
}

TEST(HostileArchives, DataDescriptorsAreReadWhenTheyAgree) {
    auto e = entry("a", "payload");
    // With a data descriptor, the checksum and the sizes follow the body. They are accepted as
    // long as they match the directory.
    e.data_descriptor = true;
    const Bytes zip = testing::write_zip({e});
    auto archive = zip::Archive::open(zip::memory_source(zip), max_entries);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(inspect_archive(*archive));
    std::uint64_t budget = 1000;
    auto bytes = read_entry(*archive, "a", 100, PackageError::InvalidContent, budget);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "payload");
    // The seven bytes of payload are taken off the budget, which is shared by reference between
    // reads.
    EXPECT_EQ(budget, 1000u - 7u);
}

TEST(BoundedReader, StopsOneBytePastTheLimitWithoutReadingToTheEnd) {
    // 64 MiB of zeros inflate from a small body; the reader must stop after limit + 1 bytes.
    ZipEntrySpec e{.name = "bomb", .data = Bytes(64 << 20, 0)};
    // The directory claims 10 bytes while the body inflates to 64 MiB, so the reader can't rely on
    // the recorded size and has to count what comes out.
    e.recorded_uncompressed = 10;
    Bytes zip = testing::write_zip({e});
    auto archive = zip::Archive::open(zip::memory_source(zip), max_entries);
    // The entry has to be opened before a reader is made for it.
    ASSERT_TRUE(archive && archive->open_entry(0));
    auto reader = archive->reader(0);
    std::uint64_t budget = read_budget_bytes;
    auto result = read_limited(reader, 1000, PackageError::InvalidContent, budget, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::InvalidContent);
    // With a limit of 1000 the reader may use up 1001 bytes. The one extra byte tells a body that
    // is too long from one that fits exactly.
    EXPECT_LE(read_budget_bytes - budget, 1001u);
}

TEST(BoundedReader, BudgetRunningOutIsAnArchiveLimit) {
    Bytes zip = testing::write_zip({entry("a", std::string(5000, 'a'))});
    auto archive = zip::Archive::open(zip::memory_source(zip), max_entries);
    ASSERT_TRUE(archive && archive->open_entry(0));
    // One byte less than the entry holds, while the limit of 10000 is ample. Running out of budget
    // gives ArchiveLimit and not the code passed in, which is kept for faults of the entry itself.
    std::uint64_t budget = 4999;
    auto result = read_entry(*archive, "a", 10000, PackageError::InvalidManifest, budget);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::ArchiveLimit);
}

TEST(BoundedReader, ChecksTheCrcAtTheEndOfEachEntry) {
    // Stored (0) and deflated (8) bodies are read in different ways, and both must check the
    // checksum.
    for (std::uint16_t method : {0, 8}) {
        auto e = entry("a", "some content");
        e.method = method;
        e.crc32 = 42;
        Bytes zip = testing::write_zip({e});
        auto archive = zip::Archive::open(zip::memory_source(zip), max_entries);
        ASSERT_TRUE(archive);
        std::uint64_t budget = 1000;
        auto result = read_entry(*archive, "a", 100, PackageError::InvalidContent, budget);
        ASSERT_FALSE(result) << method;
        EXPECT_EQ(result.error(), PackageError::InvalidContent);
    }
}

// Gives each test a folder of its own, named after the process id and the test, so parallel runs
// don't disturb each other. It exists from SetUp to TearDown.
class PackageFile : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("orvel-package-test-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Works like code_of for a file on disk, with 255 again standing for a package accepted by
    // mistake.
    PackageError verify_code(const std::filesystem::path& path) {
        auto r = verify_package(path, testing::test_app_version(), testing::test_trust_store());
        EXPECT_FALSE(r);
        return r ? PackageError{255} : r.error();
    }
};

TEST_F(PackageFile, RefusesNamesWithoutTheExactExtension) {
    // The same bytes are used under each name, so only the name can change the result. With the
    // right extension they get as far as the missing manifest. The bare extension without a stem
    // is refused.
    const Bytes zip = entries_named(1);
    for (const char* name :
         {".orvel-companion", "a.ORVEL-COMPANION", "a.zip", "a", "a.orvel-companion.zip"})
        EXPECT_EQ(verify_code(write(name, zip)), PackageError::InvalidExtension) << name;
    EXPECT_EQ(verify_code(write("a.orvel-companion", zip)), PackageError::InvalidManifest);
}

TEST_F(PackageFile, MissingFileIsAnInvalidArchive) {
    EXPECT_EQ(verify_code(dir / "absent.orvel-companion"), PackageError::InvalidArchive);
}

// Opening a FIFO for reading normally waits for a writer, and there is none here. If the file were
// opened in that way, this test would hang instead of failing.
TEST_F(PackageFile, FifoInPlaceOfThePackageIsRefusedWithoutBlocking) {
    const auto path = dir / "pipe.orvel-companion";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(verify_code(path), PackageError::InvalidArchive);
}

TEST_F(PackageFile, VerifiesAValidPackageFile) {
    const auto path = write("valid.orvel-companion", testing::TestPackage::valid().build());
    // The last argument is true here, and the result then carries the card.
    auto result = verify(path, testing::test_app_version(), testing::test_trust_store(), true);
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_TRUE(result->card);
    EXPECT_TRUE(verify_package(path, testing::test_app_version(), testing::test_trust_store()));
}

TEST_F(PackageFile, SizeBoundIsInclusive) {
    const auto at_limit = dir / "at.orvel-companion";
    const auto above = dir / "above.orvel-companion";
    // Resizing gives the files their length without writing the content. The first has exactly the
    // allowed size, so it gets past the size check and is refused only because it holds no
    // archive.
    std::filesystem::resize_file(write("at.orvel-companion", {}), max_package_file_bytes);
    std::filesystem::resize_file(write("above.orvel-companion", {}), max_package_file_bytes + 1);
    EXPECT_EQ(verify_code(at_limit), PackageError::InvalidArchive);  // passes the size step
    EXPECT_EQ(verify_code(above), PackageError::ArchiveLimit);
}

}  // namespace
}  // namespace companion_package
