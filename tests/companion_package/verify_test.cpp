/*
 * Builds companion packages in memory, breaks most of them on purpose, and compares the error code
 * that verification returns. A test starts from TestPackage::valid(), changes its members or sets
 * its edit hooks, and then calls build() to get the archive bytes, so edits must be in place
 * before build(). The table from mutations() drives one test that verifies each broken package
 * twice, through verify_bytes and through verify_archive with a single worker, and requires the
 * same code from both. Separate tests cover accepted packages, concurrent calls on one buffer, and
 * the blocking budget for decoding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace companion_package {
namespace {

using testing::Bytes;
using testing::TestPackage;
using testing::to_bytes;
using Json = nlohmann::ordered_json;

// Keeps the built archive in a local, so the bytes outlive the call that reads them. The card is
// not requested unless the caller asks for it.
Result<VerifiedPackageWithCard> run(const TestPackage& p, bool keep_card = false,
                                    const semver::Version& app = testing::test_app_version()) {
    const Bytes archive = p.build();
    return verify_bytes(archive, app, testing::test_trust_store(), keep_card);
}

// Keys into p.files and names of archive entries. They have to match the fixture's paths exactly:
// assigning to p.files under a misspelled key would add a file instead of replacing one.
const std::string core = "companion/persona/core.md";
const std::string meta = "companion/meta.json";
const std::string theme = "themes/standard/theme.json";
const std::string background = "themes/standard/background/background.jpg";
const std::string amused = "themes/standard/chat/amused.webp";
const std::string neutral_chibi = "themes/standard/chibi/neutral.webp";

// Returns a reference into the list, so a caller's assignment changes the manifest entry in place.
Json& file_entry(Json& list, std::string_view path) {
    for (auto& f : list)
        if (f["path"] == path) return f;
    // Throwing makes a misspelled path fail the test, where a silent default would leave the
    // package unbroken.
    throw std::runtime_error("no such file");
}

// Starts from a new valid theme on each call, so a second call replaces the first edit instead of
// adding to it. The file changes before build(), which is why such cases end in a theme error and
// not in a digest mismatch.
void set_theme(TestPackage& p, const std::function<void(Json&)>& edit) {
    Json t = testing::valid_theme("standard");
    edit(t);
    p.files[theme] = to_bytes(t.dump());
}

// Works like set_theme, for the companion's metadata: two edits must go into one call, or the
// later one wins.
void set_meta(TestPackage& p, const std::function<void(Json&)>& edit) {
    Json m = testing::valid_meta();
    edit(m);
    p.files[meta] = to_bytes(m.dump());
}

// Takes over the package's single edit_entries hook, so it discards a hook set earlier. A path
// that matches no entry changes nothing.
void set_entry(TestPackage& p, std::string path,
               const std::function<void(testing::ZipEntrySpec&)>& edit) {
    // The path and the edit are captured by value because the hook runs after this function has
    // returned.
    p.edit_entries = [path, edit](std::vector<testing::ZipEntrySpec>& entries) {
        for (auto& e : entries)
            if (e.name == path) edit(e);
    };
}

TEST(Verify, AcceptsTheValidPackageAndReportsItsFacts) {
    const TestPackage p = TestPackage::valid();
    auto result = run(p, true);
    ASSERT_TRUE(result) << error_text(result.error());
    const auto& v = result->package;
    EXPECT_EQ(v.companion_id, testing::test_companion_id);
    EXPECT_EQ(v.package_id,
              "studio.tamsu.orvel.companion." + std::string(testing::test_companion_id));
    EXPECT_EQ(v.publisher_name, "Test Studio");
    EXPECT_EQ(v.publisher_key_id, testing::test_key_id);
    EXPECT_EQ(v.themes, std::vector<std::string>{"standard"});
    EXPECT_EQ(v.default_theme_id, "standard");
    EXPECT_EQ(v.name, "Mira Vale");
    EXPECT_EQ(v.temperament_default, "normal");
    EXPECT_EQ(v.version.to_string(), "1.2.3");
    EXPECT_EQ(v.minimum_app_version.to_string(), "0.6.0");
    // The fixture keeps the manifest and the signature in members of their own, so this count
    // covers the content files alone.
    EXPECT_EQ(v.file_count, p.files.size());
    // The slots are weekday_day, weekend_day and night, as the slot_default_not_listed case below
    // spells them.
    EXPECT_EQ(v.slot_defaults.size(), 3u);
    EXPECT_EQ(v.slot_defaults.at("night"), "standard");
    ASSERT_TRUE(v.locales.contains("de"));
    EXPECT_EQ(v.locales.at("en").tagline, "Calm and curious");
    EXPECT_EQ(v.locales.at("en").voice_samples.size(), 2u);
    EXPECT_EQ(v.files.at(core).mime, "text/markdown");
    EXPECT_EQ(v.files.at(core).sha256, testing::sha256_hex(p.files.at(core)));
    ASSERT_TRUE(result->card);
    EXPECT_EQ(*result->card, p.files.at(std::string(card_path)));

    // keep_card decides whether the card bytes are handed back and nothing else: the reported
    // package has to be equal either way.
    auto without_card = run(p, false);
    ASSERT_TRUE(without_card);
    EXPECT_FALSE(without_card->card);
    EXPECT_EQ(without_card->package, v);
}

TEST(Verify, AcceptsStoredEntriesAndAMinimumEqualToTheAppVersion) {
    TestPackage p = TestPackage::valid();
    // Method 0 is the ZIP code for stored data, so the content is read without inflating.
    p.method = 0;
    // The lower bound is inclusive: 1.0.0 passes here, while 1.0.1 is refused in the mutation
    // table.
    p.manifest["minimum_app_version"] = "1.0.0";
    auto result = run(p);
    EXPECT_TRUE(result) << error_text(result.error());
}

// One way to break a valid package and the code it must produce. apply runs before build(), and
// name identifies the case in failure messages.
struct Mutation {
    std::string name;
    std::function<void(TestPackage&)> apply;
    PackageError expected;
};

// The groups follow the stages of verification, from manifest rules to theme contracts. Cases that
// carry two faults fix which stage or file wins, so changing the order of checks shows up here
// even if each check still works.
std::vector<Mutation> mutations() {
    using E = PackageError;
    std::vector<Mutation> m;
    // Pushes into m by reference right away, but the stored lambda copies key and value, since it
    // is called after this function has returned.
    auto manifest_field = [&](std::string name, std::string key, Json value, E code) {
        m.push_back({name, [key, value](TestPackage& p) { p.manifest[key] = value; }, code});
    };
    // Manifest rules, in their order.
    manifest_field("schema_version_2", "schema_version", 2, E::InvalidManifest);
    // As a number 1.0 equals 1, so this is refused for its JSON type; a plain numeric comparison
    // would let it through.
    manifest_field("schema_version_as_float", "schema_version", 1.0, E::InvalidManifest);
    manifest_field("upper_case_companion_id", "companion_id",
                   "3F2C9A1E-7B4D-4C2A-9E1F-0A1B2C3D4E5F", E::InvalidManifest);
    // The id has the right prefix and shape, which leaves the mismatch with companion_id as the
    // reason.
    manifest_field("package_id_of_another_companion", "package_id",
                   "studio.tamsu.orvel.companion.00000000-0000-4000-8000-000000000000",
                   E::InvalidManifest);
    manifest_field("publisher_name_with_markup", "publisher",
                   Json{{"name", "<b>"}, {"key_id", "test-publisher"}}, E::InvalidManifest);
    manifest_field("publisher_key_id_upper_case", "publisher",
                   Json{{"name", "A"}, {"key_id", "Test"}}, E::InvalidManifest);
    // A semantic version needs three numbers: major, minor and patch.
    manifest_field("version_not_semantic", "version", "1.2", E::InvalidManifest);
    // In semantic version order 0.6.0-rc.1 comes just before 0.6.0, the minimum that the valid
    // package declares. The app is newer than both, so the code is InvalidManifest and not
    // IncompatibleAppVersion.
    manifest_field("minimum_is_a_pre_release_of_0_6_0", "minimum_app_version", "0.6.0-rc.1",
                   E::InvalidManifest);
    // A well-formed version one patch above the test app, so the manifest is fine and the app is
    // what does not fit.
    manifest_field("minimum_above_the_app", "minimum_app_version", "1.0.1",
                   E::IncompatibleAppVersion);
    // An empty file list alone gives InvalidInventory, as empty_file_list shows, so getting the
    // version code proves that the version is compared first.
    m.push_back({"version_rule_comes_before_the_file_list",
                 [](TestPackage& p) {
                     p.manifest["minimum_app_version"] = "2.0.0";
                     p.edit_file_list = [](Json& list) { list = Json::array(); };
                 },
                 E::IncompatibleAppVersion});
    // The JSON library turns this brace list into an array of two strings. A list whose elements
    // are themselves pairs starting with a string, as in the publisher cases, becomes an object
    // instead.
    manifest_field("duplicate_theme", "themes", Json{"standard", "standard"}, E::InvalidManifest);
    manifest_field("no_standard_theme", "themes", Json{"night"}, E::InvalidManifest);
    // The fixture lists just the standard theme, so night is a well-formed id that points nowhere.
    manifest_field("default_theme_not_listed", "default_theme_id", "night", E::InvalidManifest);
    manifest_field("slot_default_not_listed", "slot_defaults",
                   Json{{"weekday_day", "standard"}, {"weekend_day", "x"}, {"night", "standard"}},
                   E::InvalidManifest);
    // The manifest's members are a closed set: an extra one is refused, just as a missing one is
    // in the next case.
    manifest_field("unknown_member", "extra", 1, E::InvalidManifest);
    m.push_back({"missing_member", [](TestPackage& p) { p.manifest.erase("default_theme_id"); },
                 E::InvalidManifest});
    m.push_back({"manifest_with_bom",
                 [](TestPackage& p) {
                     // The UTF-8 byte order mark sits in front of the JSON, so it can be added to
                     // the text but not through p.manifest.
                     p.edit_manifest_text = [](std::string& t) { t.insert(0, "\xEF\xBB\xBF"); };
                 },
                 E::InvalidManifest});
    m.push_back({"empty_file_list",
                 [](TestPackage& p) { p.edit_file_list = [](Json& l) { l = Json::array(); }; },
                 E::InvalidInventory});
    m.push_back({"upper_case_digest",
                 [](TestPackage& p) {
                     // The digest still describes the right bytes; what is refused is the letter
                     // case, since digests are written in lower-case hex.
                     p.edit_file_list = [](Json& l) {
                         auto& f = file_entry(l, core);
                         std::string d = f["sha256"];
                         std::transform(d.begin(), d.end(), d.begin(), ::toupper);
                         f["sha256"] = d;
                     };
                 },
                 E::InvalidInventory});
    m.push_back({"wrong_mime",
                 [](TestPackage& p) {
                     // Markdown files have to be listed as text/markdown, the type that the
                     // accepted package reports for this path.
                     p.edit_file_list = [](Json& l) { file_entry(l, core)["mime"] = "text/plain"; };
                 },
                 E::InvalidInventory});
    m.push_back({"path_listed_twice",
                 [](TestPackage& p) {
                     // The second entry is an exact copy, so nothing but the repetition can be
                     // refused.
                     p.edit_file_list = [](Json& l) { l.push_back(file_entry(l, core)); };
                 },
                 E::InvalidInventory});
    // Publisher and signature.
    m.push_back({"unknown_publisher_whatever_the_signature",
                 [](TestPackage& p) {
                     // The signature is broken as well, so UnknownPublisher shows that the key is
                     // looked up before the signature is checked.
                     p.manifest["publisher"]["key_id"] = "someone-else";
                     p.signature = Bytes(64, 0);
                 },
                 E::UnknownPublisher});
    m.push_back({"forged_signature", [](TestPackage& p) { p.signature = Bytes(64, 0); },
                 E::InvalidSignature});
    // Both the schema rule and the signature fail here, and the manifest rule has to be the one
    // reported.
    m.push_back({"manifest_rule_and_signature_both_broken",
                 [](TestPackage& p) {
                     p.manifest["schema_version"] = 3;
                     p.signature = Bytes(64, 0);
                 },
                 E::InvalidManifest});
    m.push_back({"manifest_changed_after_signing",
                 [](TestPackage& p) {
                     // Makes the text edit happen after the signature was computed. The changed
                     // text is still a valid manifest, 1.2.4 in place of 1.2.3, so the signature
                     // check alone can refuse it.
                     p.edit_after_signing = true;
                     p.edit_manifest_text = [](std::string& t) {
                         t.replace(t.find("1.2.3"), 5, "1.2.4");
                     };
                 },
                 E::InvalidSignature});
    m.push_back({"manifest_reformatted_after_signing",
                 [](TestPackage& p) {
                     p.edit_after_signing = true;
                     // Parsing and dumping with an indent of two keeps the values and, with
                     // ordered_json, the member order; only the whitespace differs. The signature
                     // covers the exact bytes, so checking it over a parsed and rewritten manifest
                     // would miss this.
                     p.edit_manifest_text = [](std::string& t) { t = Json::parse(t).dump(2); };
                 },
                 E::InvalidSignature});
    // Inventory.
    m.push_back({"listed_file_missing_from_archive",
                 [](TestPackage& p) {
                     // Drops the entry from the archive while the manifest goes on listing it.
                     p.edit_entries = [](auto& entries) {
                         std::erase_if(entries, [](const auto& e) { return e.name == core; });
                     };
                 },
                 E::InvalidInventory});
    m.push_back({"unlisted_entry_in_archive",
                 [](TestPackage& p) {
                     // The opposite direction: the archive holds an entry that the manifest does
                     // not list. Both sides must name the same paths.
                     p.edit_entries = [](auto& entries) {
                         entries.push_back(
                             {.name = "companion/persona/extra.md", .data = to_bytes("x")});
                     };
                 },
                 E::InvalidInventory});
    m.push_back({"recorded_size_differs_from_listed_bytes",
                 [](TestPackage& p) {
                     // The archive records one byte less than the manifest lists, so comparing the
                     // two numbers is enough to refuse it. Further down,
                     // content_inflates_past_its_recorded_size changes both numbers alike and gets
                     // past this comparison.
                     set_entry(p, core,
                               [](auto& e) { e.recorded_uncompressed = e.data.size() - 1; });
                 },
                 E::InvalidInventory});
    // Content paths.
    m.push_back({"file_of_an_unlisted_theme",
                 [](TestPackage& p) { p.files["themes/night/appearance.md"] = to_bytes("x"); },
                 E::InvalidContent});
    m.push_back({"locale_outside_the_six",
                 [](TestPackage& p) {
                     // Both files of the pair are added, because a voice.md without its compact.md
                     // is refused by a rule of its own.
                     p.files["companion/persona/locales/en/voice.md"] = to_bytes("x");
                     p.files["companion/persona/locales/en/compact.md"] = to_bytes("x");
                 },
                 E::InvalidContent});
    m.push_back(
        {"locale_voice_without_compact",
         [](TestPackage& p) { p.files["companion/persona/locales/de/voice.md"] = to_bytes("x"); },
         E::InvalidContent});
    m.push_back(
        {"required_path_missing", [](TestPackage& p) { p.files.erase(core); }, E::InvalidContent});
    m.push_back({"sprite_missing", [](TestPackage& p) { p.files.erase(neutral_chibi); },
                 E::InvalidContent});
    m.push_back({"card_above_its_limit",
                 [](TestPackage& p) {
                     // 2 * 1024 * 1024 is 2,097,152, so this is one byte over 2 MiB.
                     p.files[std::string(card_path)] = Bytes(2'097'153, 1);
                     // Stored, because a run of equal bytes would deflate to a tiny entry and this
                     // case is about plain size.
                     set_entry(p, std::string(card_path), [](auto& e) { e.method = 0; });
                 },
                 E::InvalidImage});
    m.push_back({"background_above_its_limit",
                 [](TestPackage& p) {
                     // One byte over 20 MiB (20 * 1,048,576 = 20,971,520). These bytes are no
                     // image either, and a broken background gives InvalidImage below, so
                     // InvalidContent shows that the size is refused before decoding. The card's
                     // limit reports InvalidImage instead.
                     p.files[background] = Bytes(20'971'521, 1);
                     set_entry(p, background, [](auto& e) { e.method = 0; });
                 },
                 E::InvalidContent});
    // Reading content.
    m.push_back({"digest_of_other_bytes",
                 [](TestPackage& p) {
                     // A well-formed digest of different bytes passes the list rules and fails
                     // once the content has been read.
                     p.edit_file_list = [](Json& l) {
                         file_entry(l, core)["sha256"] = testing::sha256_hex(to_bytes("other"));
                     };
                 },
                 E::HashMismatch});
    m.push_back({"content_ends_early",
                 [](TestPackage& p) {
                     // The recorded size and the listed size are raised together, so they agree
                     // and the inventory passes. With 100 bytes of content both would say 105, and
                     // the shortage appears when the data ends five bytes early.
                     const auto size = static_cast<std::uint32_t>(p.files[core].size());
                     set_entry(p, core, [size](auto& e) { e.recorded_uncompressed = size + 5; });
                     p.edit_file_list = [size](Json& l) {
                         file_entry(l, core)["bytes"] = size + 5;
                     };
                 },
                 E::HashMismatch});
    m.push_back({"content_inflates_past_its_recorded_size",
                 [](TestPackage& p) {
                     // Here both numbers are one too low, 99 for 100 bytes of content. The data
                     // running past its declared size is InvalidContent, where data that ends
                     // early is HashMismatch.
                     const auto size = static_cast<std::uint32_t>(p.files[core].size());
                     set_entry(p, core, [size](auto& e) { e.recorded_uncompressed = size - 1; });
                     p.edit_file_list = [size](Json& l) {
                         file_entry(l, core)["bytes"] = size - 1;
                     };
                 },
                 E::InvalidContent});
    // Data, size and digest stay right and just the archive's own checksum is replaced, so the
    // entry is refused although its SHA-256 would match.
    m.push_back({"content_crc_mismatch",
                 [](TestPackage& p) { set_entry(p, core, [](auto& e) { e.crc32 = 7; }); },
                 E::InvalidContent});
    // Content checks by kind.
    m.push_back(
        {"temperament_in_upper_case",
         [](TestPackage& p) { set_meta(p, [](Json& j) { j["temperament_default"] = "Normal"; }); },
         E::InvalidMetadata});
    // The de locale stays in place, so it is English in particular that must be there.
    m.push_back({"meta_without_english",
                 [](TestPackage& p) { set_meta(p, [](Json& j) { j["locales"].erase("en"); }); },
                 E::InvalidMetadata});
    m.push_back({"meta_with_unknown_member",
                 [](TestPackage& p) { set_meta(p, [](Json& j) { j["extra"] = true; }); },
                 E::InvalidMetadata});
    m.push_back({"meta_with_four_voice_samples",
                 [](TestPackage& p) {
                     set_meta(p, [](Json& j) {
                         // The accepted package has two samples for en; four go beyond the limit.
                         j["locales"]["de"]["voice_samples"] = {"a", "b", "c", "d"};
                     });
                 },
                 E::InvalidMetadata});
    // A form feed is valid UTF-8, so it is refused as a control character and not as bad encoding.
    m.push_back({"core_with_form_feed", [](TestPackage& p) { p.files[core] = to_bytes("a\fb"); },
                 E::InvalidContent});
    m.push_back(
        {"appearance_with_script",
         [](TestPackage& p) { p.files["themes/standard/appearance.md"] = to_bytes("<SCRIPT>"); },
         E::InvalidContent});
    m.push_back({"interests_of_another_companion",
                 [](TestPackage& p) {
                     // The interests file repeats the companion id, and the copy must equal the
                     // one in the manifest. The rest of the file stays valid.
                     Json j = testing::valid_interests();
                     j["companion_id"] = "00000000-0000-4000-8000-000000000000";
                     p.files["companion/persona/interests.json"] = to_bytes(j.dump());
                 },
                 E::InvalidContent});
    // The id inside theme.json has to equal the name of the folder that holds it.
    m.push_back({"theme_id_of_another_folder",
                 [](TestPackage& p) { set_theme(p, [](Json& t) { t["id"] = "night"; }); },
                 E::InvalidTheme});
    m.push_back({"theme_with_bom",
                 [](TestPackage& p) {
                     p.files[theme].insert(p.files[theme].begin(), {0xEF, 0xBB, 0xBF});
                 },
                 E::InvalidTheme});
    // Images.
    m.push_back({"sprite_without_alpha",
                 [](TestPackage& p) { p.files[amused] = testing::encode_webp(64, 96, false); },
                 E::InvalidImage});
    // The bytes are a complete JPEG; the format has to match the file's extension.
    m.push_back({"jpeg_under_a_webp_name",
                 [](TestPackage& p) { p.files[amused] = testing::encode_jpeg(64, 96); },
                 E::InvalidImage});
    m.push_back({"truncated_background",
                 [](TestPackage& p) { p.files[background].resize(p.files[background].size() / 2); },
                 E::InvalidImage});
    m.push_back({"card_in_landscape",
                 [](TestPackage& p) {
                     // This is a valid size for a background layer, but the card has to be taller
                     // than it is wide.
                     p.files[std::string(card_path)] = testing::encode_webp(1344, 768, false);
                 },
                 E::InvalidImage});
    // One row short of 1344 by 768: the size must match exactly.
    m.push_back({"background_of_the_wrong_size",
                 [](TestPackage& p) { p.files[background] = testing::encode_jpeg(1344, 767); },
                 E::InvalidImage});
    // Theme contracts.
    m.push_back({"chat_sprite_of_another_size",
                 [](TestPackage& p) {
                     // Chat sprites of one theme share a size, and this one is a single pixel
                     // wider than the 64 by 96 sprites.
                     p.files["themes/standard/chat/thinking.webp"] =
                         testing::encode_webp(65, 96, true);
                 },
                 E::InvalidImage});
    m.push_back(
        {"chibi_not_768_square",
         [](TestPackage& p) { p.files[neutral_chibi] = testing::encode_webp(768, 767, true); },
         E::InvalidImage});
    m.push_back({"layer_file_without_a_layer",
                 [](TestPackage& p) {
                     // theme.json is left alone, so no entry in background_layers uses this image.
                     p.files["themes/standard/background/foreground.webp"] =
                         testing::encode_webp(1344, 768, true);
                 },
                 E::InvalidTheme});
    m.push_back({"background_role_on_the_middleground_file",
                 [](TestPackage& p) {
                     p.files["themes/standard/background/middleground.webp"] =
                         testing::encode_webp(1344, 768, true);
                     // The file is present and a layer uses it, so the rule of the previous case
                     // is met for it. What is refused is a layer whose role differs from the one
                     // its file name stands for.
                     set_theme(p, [](Json& t) {
                         t["background_layers"][0]["path"] =
                             "themes/standard/background/middleground.webp";
                     });
                 },
                 E::InvalidTheme});
    // The first bad file in manifest order decides.
    m.push_back({"first_bad_file_decides",
                 [](TestPackage& p) {
                     // The two faults have different codes: InvalidMetadata for meta.json and
                     // InvalidContent for core.md. meta.json is listed first, so its code is the
                     // answer.
                     set_meta(p, [](Json& j) { j["name"] = ""; });
                     p.files[core] = to_bytes("a\fb");
                 },
                 E::InvalidMetadata});
    m.push_back({"first_bad_file_decides_in_listed_order",
                 [](TestPackage& p) {
                     set_meta(p, [](Json& j) { j["name"] = ""; });
                     p.files[core] = to_bytes("a\fb");
                     // With the same two faults, reversing the list puts core.md first and turns
                     // the answer around. The listed order decides, not the path order or the kind
                     // of file.
                     p.edit_file_list = [](Json& l) { std::reverse(l.begin(), l.end()); };
                 },
                 E::InvalidContent});
    // Large files are checked first; a small bad file listed before a large bad one still decides.
    m.push_back({"small_bad_file_listed_before_a_large_bad_image_decides",
                 [](TestPackage& p) {
                     set_meta(p, [](Json& j) { j["name"] = ""; });
                     auto& card = p.files[std::string(card_path)];
                     // Half a card fails as an image, and being large it may be checked before
                     // meta.json. Its InvalidImage must be held back until the files listed
                     // earlier are known to be good.
                     card.resize(card.size() / 2);
                 },
                 E::InvalidMetadata});
    return m;
}

TEST(Verify, EachSingleMutationYieldsItsCode) {
    for (const auto& mutation : mutations()) {
        // Each case gets a package of its own, so no edit or hook carries over to the next one.
        TestPackage p = TestPackage::valid();
        mutation.apply(p);
        const Bytes bytes = p.build();
        auto result =
            verify_bytes(bytes, testing::test_app_version(), testing::test_trust_store(), false);
        // Ends the whole test at the first package that verifies, because error() must not be read
        // from a success. A wrong code below is reported and the loop goes on.
        ASSERT_FALSE(result) << mutation.name << " verified";
        EXPECT_EQ(error_text(result.error()), error_text(mutation.expected)) << mutation.name;
        // Checking files side by side must not change which file decides.
        auto archive = zip::Archive::open(zip::memory_source(bytes), max_entries);
        // The mutations leave the ZIP structure readable, so opening has to succeed and the fault
        // is left for verify_archive to find.
        ASSERT_TRUE(archive);
        auto one_worker = verify_archive(*archive, testing::test_app_version(),
                                         testing::test_trust_store(), false, 1);
        ASSERT_FALSE(one_worker) << mutation.name;
        EXPECT_EQ(one_worker.error(), result.error()) << mutation.name;
    }
}

TEST(Verify, ConcurrentVerificationsOfOneArchiveAgree) {
    const Bytes bytes = TestPackage::valid().build();
    // The slots exist before a thread starts and the vector never grows afterwards, so the
    // references that the threads hold stay valid. Each thread writes its own slot and needs no
    // lock.
    std::vector<std::optional<Result<VerifiedPackageWithCard>>> results(4);
    {
        // A jthread joins in its destructor, so the end of this block waits for the four calls.
        // Reading results without that wait would be a data race.
        std::vector<std::jthread> threads;
        for (auto& slot : results)
            threads.emplace_back([&] {
                slot = verify_bytes(bytes, testing::test_app_version(), testing::test_trust_store(),
                                    true);
            });
    }
    for (const auto& r : results) {
        // The first test is for a slot that was filled, the second for a verification that
        // succeeded.
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->package, results[0]->value().package);
    }
}

TEST(DecodeBudget, RefusesMoreThanItHoldsAndWaitsForReleases) {
    DecodeBudget budget(100);
    // More than the whole budget is refused at once, since no release could ever make room and
    // waiting would hang.
    EXPECT_FALSE(budget.acquire(101));
    ASSERT_TRUE(budget.acquire(100));
    // Declared before the thread, as is the budget, so both outlive it: the waiter joins first
    // when the scope ends.
    std::atomic<bool> acquired{false};
    std::jthread waiter([&] {
        acquired = budget.acquire(60);
        budget.release(60);
    });
    // Gives the waiter time to reach acquire. A slow start cannot fail the next check, because the
    // flag is false until acquire returns, and that needs 60 units while 0 are free.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    // Frees 100 units, so the waiter can take its 60 and give them back.
    budget.release(100);
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(Verify, OptionalLayersAreAcceptedWhenTheirLayerUsesThem) {
    TestPackage p = TestPackage::valid();
    p.files["themes/standard/background/middleground.jpeg"] = testing::encode_jpeg(1344, 768);
    set_theme(p, [](Json& t) {
        t["background_layers"].push_back({{"role", "middleground"},
                                          {"path", "themes/standard/background/middleground.jpeg"},
                                          {"depth", 0.5},
                                          {"blend_mode", "screen"},
                                          {"opacity", 1}});
    });
    auto result = run(p);
    ASSERT_TRUE(result) << error_text(result.error());
    // The layer still points at the .jpeg, so this second middleground file belongs to no layer
    // and turns the accepted package into an invalid one.
    p.files["themes/standard/background/middleground.webp"] = testing::encode_webp(1344, 768, true);
    result = run(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::InvalidTheme);
}

}  // namespace
}  // namespace companion_package
