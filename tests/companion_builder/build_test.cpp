/*
 * Builds companion packages from generated source trees and checks the package, the report on
 * stdout, the code on stderr and what is left on disk. The fixture writes a valid source into a
 * temporary directory for each test; the test then alters the source or the output path and
 * builds. Good packages are compared with the tool's own verify command, with the unzip and
 * zipinfo programs, and with the library functions that make the content and the manifest.
 * Failures are mostly rows of a table that pair a change with the code expected. Some rows break
 * two things at once, to fix which check comes first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "source_fixture.hpp"

namespace companion_builder::testing {
namespace {

struct Built {
    ProcessResult result;
    fs::path package;
};

// GoogleTest makes a new fixture object for each test, so changes to the source or the output
// folder do not carry over to the next one. Both folders lie side by side under one temporary
// directory, which lets a test put helper files next to them without touching either.
class BuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.path() / "source";
        out_dir = dir.path() / "out";
        write_source(source);
        fs::create_directories(out_dir);
    }

    // Runs the tool with the test signing key on the current value of source, so a test may point
    // that member elsewhere before it calls this. The exit code is left for the caller to check.
    ProcessResult build(const fs::path& output, const std::string& app_version = "1.0.0") {
        return run_tool({"build", "--source", source.string(), "--output", output.string(),
                         "--app-version", app_version},
                        {.signing_key = test_key_hex(), .cwd = {}});
    }

    TempDir dir;
    fs::path source;
    fs::path out_dir;
};

TEST_F(BuildTest, BuildsASourceThatTheToolThenVerifies) {
    const fs::path package = out_dir / "mira.orvel-companion";
    const auto built = build(package);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(built.err, "");
    const auto bytes = read_file(package);
    // The report is compared as a whole, so the order of its lines and the final newline count
    // too. Hash and size are taken from the finished file, which ties the report to what is really
    // on disk.
    const std::string expected =
        "package_id=studio.tamsu.orvel.companion.3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f\n"
        "version=1.2.3\n"
        "sha256=" +
        [&] {
            // A failed digest becomes an empty string, so the comparison below fails with a
            // readable message instead of reading a missing value.
            auto digest = sha256_file(package);
            return digest ? *digest : std::string();
        }() +
        "\n"
        "files=95\n"
        "themes=1\n"
        "bytes=" +
        std::to_string(bytes.size()) + "\n";
    EXPECT_EQ(built.out, expected);

    // Verification gets the public key and key id but no signing key. It must print the very
    // report that build printed, since both describe the same package.
    const auto verified =
        run_tool({"verify", "--package", package.string(), "--app-version", "1.0.0", "--key-id",
                  test_key_id, "--public-key-hex", test_public_key_hex()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out, built.out);
    EXPECT_EQ(verified.err, "");
    // Only the package itself is left in the output directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
}

// The two builds differ in output name and in time, so neither may find its way into the package.
// The reports match as well because they do not mention the path.
TEST_F(BuildTest, SameSourceTwiceGivesIdenticalPackages) {
    const auto first = build(out_dir / "a.orvel-companion");
    const auto second = build(out_dir / "b.orvel-companion");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(out_dir / "a.orvel-companion"), read_file(out_dir / "b.orvel-companion"));
    EXPECT_EQ(first.out, second.out);
}

TEST_F(BuildTest, LeavesTheSourceUntouched) {
    // Maps relative paths to file contents, so comparing two snapshots notices added, removed and
    // changed regular files. Empty folders do not show up in it.
    auto snapshot = [&] {
        std::map<std::string, Bytes> files;
        for (const auto& e : fs::recursive_directory_iterator(source))
            if (e.is_regular_file())
                files[fs::relative(e.path(), source).string()] = read_file(e.path());
        return files;
    };
    const auto before = snapshot();
    ASSERT_EQ(build(out_dir / "p.orvel-companion").exit_code, 0);
    EXPECT_EQ(snapshot(), before);
}

// The newline that ends the text does not produce an empty last entry: "a\nb\n" gives two lines, a
// and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The package must be ordinary ZIP for a standard reader, laid out as the format says.
TEST_F(BuildTest, UnzipListsTestsAndExtractsThePackage) {
    const fs::path package = out_dir / "p.orvel-companion";
    ASSERT_EQ(build(package).exit_code, 0);

    // The -t switch makes unzip read the entries and test their checksums without writing files,
    // and -q keeps the output short.
    const auto tested = run_program("unzip", {"-tq", package.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;

    // The expected values come from the library functions called directly on the same source, so
    // the test does not keep a file list of its own.
    auto descriptor = read_descriptor(source);
    ASSERT_TRUE(descriptor);
    auto content = collect_content(source, *descriptor);
    ASSERT_TRUE(content);
    // The manifest and the signature come first, then the content in the order collect_content
    // gives. The vectors are compared in order, so a reordered archive fails even when the set of
    // names is right.
    std::vector<std::string> expected_names = {"manifest.json", "signature.ed25519"};
    for (const auto& [path, bytes] : *content) expected_names.push_back(path);
    const auto names = run_program("unzip", {"-Z1", package.string()});
    ASSERT_EQ(names.exit_code, 0);
    EXPECT_EQ(lines_of(names.out), expected_names);

    // Every entry: made on Unix, mode 0644, deflated, dated 1980-01-01 00:00.
    const auto listing = run_program("zipinfo", {"-s", package.string()});
    ASSERT_EQ(listing.exit_code, 0);
    const auto rows = lines_of(listing.out);
    std::size_t entries = 0;
    for (const auto& row : rows) {
        // zipinfo also prints header and summary rows. Entry rows start with their type, and
        // folders and links are kept on purpose: they are counted and then fail the mode check
        // below.
        if (!row.starts_with("-") && !row.starts_with("d") && !row.starts_with("l")) continue;
        ++entries;
        EXPECT_TRUE(row.starts_with("-rw-r--r--  2.0 unx")) << row;
        EXPECT_NE(row.find(" defN 80-Jan-01 00:00 "), std::string::npos) << row;
    }
    // Without this count the loop would also pass if no row had matched the filter.
    EXPECT_EQ(entries, expected_names.size());

    const fs::path extracted = dir.path() / "extracted";
    const auto unpacked = run_program("unzip", {"-q", package.string(), "-d", extracted.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    for (const auto& [path, bytes] : *content)
        EXPECT_EQ(read_file(extracted / path), bytes) << path;
    // Making the manifest again from the same descriptor and content must give the stored bytes
    // exactly, not merely equal JSON.
    const auto manifest = manifest_bytes(*descriptor, *content);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(read_file(extracted / "manifest.json"), Bytes(manifest->begin(), manifest->end()));
    // An Ed25519 signature is 64 bytes, so it is stored raw and not as 128 hex digits.
    EXPECT_EQ(read_file(extracted / "signature.ed25519").size(), 64u);
    // The manifest is compact JSON with its members in the fixed order.
    EXPECT_TRUE(manifest->starts_with(
        R"({"schema_version":1,"package_id":"studio.tamsu.orvel.companion.3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f",)"
        R"("companion_id":"3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f","version":"1.2.3","minimum_app_version":"0.6.0",)"
        R"("publisher":{"name":"Test Studio","key_id":"test-publisher"},"default_theme_id":"standard",)"
        R"("themes":["standard"],"slot_defaults":{"weekday_day":"standard","weekend_day":"standard","night":"standard"},)"
        R"("files":[{"path":"companion/meta.json","mime":"application/json","bytes":)"))
        << manifest->substr(0, 400);
}

// ---- Bad sources, images and outputs --------------------------------------------------------

using Mutation = std::function<void(const fs::path& source, const fs::path& out_dir)>;

// One row of the failure table: a change to a valid setup and the code the tool must then answer
// with. The last two members have defaults, so rows that are not about the version or the output
// name leave them out.
struct SourceCase {
    const char* name;
    // Runs after SetUp has written the valid source and before the build; it gets the output
    // folder too, because some rows prepare a clash there.
    Mutation mutate;
    std::string code;
    std::string app_version = "1.0.0";
    std::string output = "p.orvel-companion";
};

// Starts from a fresh valid descriptor and not from the file on disk, so a second call drops the
// edits of the first. Changes that belong together must go into one callback.
void edit_descriptor(const fs::path& source,
                     const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto d = valid_descriptor();
    edit(d);
    write_file(source / "package.source.json", d.dump());
}

// A 1x1 PNG.
const Bytes png = [] {
    const std::string hex =
        "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6300"
        "0100000500"
        "010d0a2db40000000049454e44ae426082";
    // The pieces above join into one string, which must keep an even number of hex digits for
    // parse_hex to give a value.
    return *orvel::parse_hex(hex);
}();

class BadSource : public BuildTest, public ::testing::WithParamInterface<SourceCase> {};

// Applies one row, runs the build and checks that the code is the entire error output, that
// nothing went to stdout and that the output folder gained no file.
TEST_P(BadSource, FailsWithItsCodeAndLeavesNoFile) {
    const auto& c = GetParam();
    c.mutate(source, out_dir);
    // Counted after the change and not taken as zero, since rows such as output_exists put an
    // entry of their own into the folder.
    const auto before = std::distance(fs::directory_iterator(out_dir), fs::directory_iterator());
    ::setenv("ORVEL_COMPANION_SIGNING_KEY_HEX", test_key_hex().c_str(), 1);
    // This goes through run() and not run_tool(), so the signing key is placed in this process's
    // environment just before and removed right after, to keep it away from later tests.
    const auto output = run(std::vector<std::string>{"build", "--source", source.string(),
                                                     "--output", (out_dir / c.output).string(),
                                                     "--app-version", c.app_version});
    ::unsetenv("ORVEL_COMPANION_SIGNING_KEY_HEX");
    EXPECT_EQ(output.err, c.code + "\n");
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), before);
}

// Relative to the source folder; callers join it to the source they are changing.
const fs::path chat_neutral = "themes/standard/chat/neutral.webp";

// The rows go roughly in the order source tree, descriptor, images, package checks and output
// path. The lambda at the end turns the row's name into the test's name, so names must be unique
// and use letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSource,
    ::testing::Values(
        SourceCase{"ds_store_at_top", [](auto& s, auto&) { write_file(s / ".DS_Store", "x"); }, "INVALID_SOURCE"},
        SourceCase{"ds_store_deep", [](auto& s, auto&) { write_file(s / "themes/standard/chat/.DS_Store", "x"); },
                   "INVALID_SOURCE"},
        SourceCase{"macosx_folder", [](auto& s, auto&) { fs::create_directories(s / "__MACOSX"); },
                   "INVALID_SOURCE"},
        SourceCase{"apple_double_file", [](auto& s, auto&) { write_file(s / "companion/persona/._core.md", "x"); },
                   "INVALID_SOURCE"},
        SourceCase{"theme_not_listed",
                   [](auto& s, auto&) { write_file(s / "themes/night/appearance.md", "Night.\n"); },
                   "INVALID_SOURCE"},
        SourceCase{"upper_case_path",
                   [](auto& s, auto&) { fs::rename(s / "companion/meta.json", s / "companion/Meta.json"); },
                   "INVALID_SOURCE"},
        SourceCase{"upper_case_folder",
                   [](auto& s, auto&) { fs::rename(s / "companion/persona", s / "companion/Persona"); },
                   "INVALID_SOURCE"},
        SourceCase{"name_not_utf8",
                   [](auto& s, auto&) { write_file(s / "companion" / "\xff.md", "x"); },
                   "INVALID_SOURCE"},
        SourceCase{"unknown_file", [](auto& s, auto&) { write_file(s / "companion/notes.txt", "x"); },
                   "INVALID_SOURCE"},
        SourceCase{"symlinked_file",
                   [](auto& s, auto&) {
                       // The link takes over a name that belongs in the package, so the refusal is
                       // about the kind of file and not about an unknown path.
                       fs::remove(s / "companion/persona/voice.md");
                       fs::create_symlink("compact.md", s / "companion/persona/voice.md");
                   },
                   "INVALID_SOURCE"},
        SourceCase{"symlinked_folder",
                   [](auto& s, auto&) {
                       // The real folder moves next to the source and the link resolves to it, so
                       // the files can still be reached. The link itself has to be the reason for
                       // the refusal.
                       fs::rename(s / "themes/standard/chat", s.parent_path() / "chat-real");
                       fs::create_directory_symlink(s.parent_path() / "chat-real", s / "themes/standard/chat");
                   },
                   "INVALID_SOURCE"},
        SourceCase{"fifo", [](auto& s, auto&) { ::mkfifo((s / "companion/persona/fifo.md").c_str(), 0600); },
                   "INVALID_SOURCE"},
        SourceCase{"descriptor_missing", [](auto& s, auto&) { fs::remove(s / "package.source.json"); },
                   "INVALID_SOURCE"},
        SourceCase{"descriptor_with_bom",
                   [](auto& s, auto&) { write_file(s / "package.source.json", "\xEF\xBB\xBF" + valid_descriptor().dump()); },
                   "INVALID_SOURCE"},
        SourceCase{"descriptor_extra_member",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d["comment"] = "x"; }); }, "INVALID_SOURCE"},
        SourceCase{"descriptor_missing_member",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d.erase("version"); }); }, "INVALID_SOURCE"},
        SourceCase{"descriptor_duplicate_member",
                   [](auto& s, auto&) {
                       // The member is inserted as text right after the opening brace, because a
                       // JSON object in memory cannot hold the same key twice. The result has
                       // version 9.9.9 first and the valid version later.
                       auto text = valid_descriptor().dump();
                       text.insert(1, R"("version":"9.9.9",)");
                       write_file(s / "package.source.json", text);
                   },
                   "INVALID_SOURCE"},
        SourceCase{"descriptor_trailing_data",
                   [](auto& s, auto&) { write_file(s / "package.source.json", valid_descriptor().dump() + "{}"); },
                   "INVALID_SOURCE"},
        SourceCase{"descriptor_too_large",
                   [](auto& s, auto&) {
                       // Trailing spaces keep the JSON valid, so size is the one thing wrong:
                       // 524,288 spaces plus the descriptor come to more than 512 KiB.
                       write_file(s / "package.source.json", valid_descriptor().dump() + std::string(524'288, ' '));
                   },
                   "INVALID_SOURCE"},
        SourceCase{"schema_version_2",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d["schema_version"] = 2; }); },
                   "INVALID_SOURCE"},
        SourceCase{"schema_version_float",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d["schema_version"] = 1.0; }); },
                   "INVALID_SOURCE"},
        SourceCase{"publisher_extra_member",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d["publisher"]["url"] = "x"; }); },
                   "INVALID_SOURCE"},
        SourceCase{"package_id_of_another_companion",
                   [](auto& s, auto&) {
                       // The id is well formed but ends in e50, while the untouched companion_id
                       // ends in e5f. The two must agree.
                       edit_descriptor(s, [](auto& d) {
                           d["package_id"] = "studio.tamsu.orvel.companion.3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e50";
                       });
                   },
                   "INVALID_SOURCE"},
        SourceCase{"companion_id_upper_case",
                   [](auto& s, auto&) {
                       // Both ids change together and still match each other, which leaves the
                       // capital letters as the reason for the refusal.
                       edit_descriptor(s, [](auto& d) {
                           d["companion_id"] = "3F2C9A1E-7B4D-4C2A-9E1F-0A1B2C3D4E5F";
                           d["package_id"] = "studio.tamsu.orvel.companion.3F2C9A1E-7B4D-4C2A-9E1F-0A1B2C3D4E5F";
                       });
                   },
                   "INVALID_SOURCE"},
        SourceCase{"png_named_jpg",
                   [](auto& s, auto&) { write_file(s / "themes/standard/background/background.jpg", png); },
                   "INVALID_IMAGE"},
        SourceCase{"sprite_without_alpha",
                   [](auto& s, auto&) { write_file(s / chat_neutral, flat_webp(48, 64, false)); }, "INVALID_IMAGE"},
        SourceCase{"jpeg_named_webp",
                   [](auto& s, auto&) {
                       // The bytes are a real JPEG from the same source, so the contents and not
                       // the file name must decide the image type.
                       write_file(s / "companion/presentation/card.webp",
                                  read_file(s / "themes/standard/background/background.jpg"));
                   },
                   "INVALID_IMAGE"},
        SourceCase{"truncated_jpeg",
                   [](auto& s, auto&) {
                       // The first half still begins like a JPEG, so a look at the leading bytes
                       // alone would let it pass; the picture has to be read further.
                       auto jpeg = read_file(s / "themes/standard/background/background.jpg");
                       jpeg.resize(jpeg.size() / 2);
                       write_file(s / "themes/standard/background/background.jpg", jpeg);
                   },
                   "INVALID_IMAGE"},
        // From here the package checks decide.
        SourceCase{"minimum_app_version_above", [](auto&, auto&) {}, "PACKAGE_INCOMPATIBLE_APP_VERSION", "0.6.0-rc.1"},
        SourceCase{"required_file_missing", [](auto& s, auto&) { fs::remove(s / "companion/persona/voice.md"); },
                   "PACKAGE_INVALID_CONTENT"},
        SourceCase{"default_theme_not_listed",
                   [](auto& s, auto&) { edit_descriptor(s, [](auto& d) { d["default_theme_id"] = "night"; }); },
                   "PACKAGE_INVALID_MANIFEST"},
        SourceCase{"metadata_name_with_markup",
                   [](auto& s, auto&) {
                       // The raw strings join into one JSON text. Its name carries markup, which
                       // the metadata check refuses although the JSON itself is well formed.
                       write_file(s / "companion/meta.json",
                                  R"({"schema_version":1,"name":"<b>Mira</b>","temperament_default":"normal",)"
                                  R"("locales":{"de":{"tagline":"Ruhig","voice_samples":["Hallo!","Hi!"]},)"
                                  R"("en":{"tagline":"Calm","voice_samples":["Hello!","Hi!"]}}})");
                   },
                   "PACKAGE_INVALID_METADATA"},
        SourceCase{"chibi_sprite_too_small",
                   [](auto& s, auto&) {
                       // One row short: 768 by 768 is accepted in the opaque alpha test below, and
                       // 768 by 767 is not. The image has alpha, so the missing-alpha check does
                       // not answer first.
                       write_file(s / "themes/standard/chibi/sad.webp", flat_webp(768, 767, true));
                   },
                   "PACKAGE_INVALID_IMAGE"},
        // The output side is checked before the source is read.
        SourceCase{"output_exists",
                   [](auto& s, auto& o) {
                       // The descriptor is removed as well. If the source were read first the
                       // answer would be INVALID_SOURCE, so OUTPUT_ERROR proves the order.
                       fs::remove(s / "package.source.json");
                       write_file(o / "p.orvel-companion", "old");
                   },
                   "OUTPUT_ERROR"},
        SourceCase{"output_dangling_link",
                   [](auto& s, auto& o) {
                       // The link's target does not exist, so a plain existence test that follows
                       // links would call the name free. The link itself has to count as taken.
                       fs::remove(s / "package.source.json");
                       fs::create_symlink(o / "missing", o / "p.orvel-companion");
                   },
                   "OUTPUT_ERROR"},
        SourceCase{"output_zip", [](auto& s, auto&) { fs::remove(s / "package.source.json"); }, "OUTPUT_ERROR", "1.0.0",
                   "p.zip"},
        SourceCase{"output_only_extension", [](auto&, auto&) {}, "OUTPUT_ERROR", "1.0.0", ".orvel-companion"},
        SourceCase{"output_folder_missing", [](auto&, auto&) {}, "OUTPUT_ERROR", "1.0.0", "missing/p.orvel-companion"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BuildTest, MinimumAppVersionEqualToTheAppVersionIsAccepted) {
    // The valid descriptor asks for at least 0.6.0, so this is the lower edge. The table above
    // refuses 0.6.0-rc.1, because a pre-release ranks below its release.
    EXPECT_EQ(build(out_dir / "p.orvel-companion", "0.6.0").exit_code, 0);
}

TEST_F(BuildTest, SourceThatIsALinkToADirectoryIsRefused) {
    fs::create_directory_symlink(source, dir.path() / "link");
    // build() reads this member, so the tool now gets the link as its source while the folder
    // behind it stays valid.
    source = dir.path() / "link";
    const auto result = build(out_dir / "p.orvel-companion");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "INVALID_SOURCE\n");
}

// A bare file name has no parent folder in its path and is refused, but later than the other
// output errors. Three runs show it: good content gives OUTPUT_ERROR, a bad image gives
// INVALID_IMAGE, and the same name with ./ in front succeeds.
TEST_F(BuildTest, BareOutputNameIsRefusedAfterTheContentIsAssembled) {
    const auto args = [&](const std::string& output) {
        return std::vector<std::string>{"build", "--source",      source.string(), "--output",
                                        output,  "--app-version", "1.0.0"};
    };
    // The tool runs inside the output folder, so the relative names in this test point there.
    const RunOptions in_out_dir{.signing_key = test_key_hex(), .cwd = out_dir};
    auto bare = run_tool(args("p.orvel-companion"), in_out_dir);
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.err, "OUTPUT_ERROR\n");

    // A sprite without alpha is a content error. Seeing it instead of OUTPUT_ERROR means that the
    // images were checked before the bare name was refused.
    write_file(source / chat_neutral, flat_webp(48, 64, false));
    bare = run_tool(args("p.orvel-companion"), in_out_dir);
    EXPECT_EQ(bare.err, "INVALID_IMAGE\n");  // the content comes first

    // Writes the valid source again over the bad sprite, so that the last run can differ from the
    // first by its output name alone.
    write_source(source);
    // The leading dot gives the path a parent, the current folder, which is where the package is
    // then expected.
    const auto dotted = run_tool(args("./p.orvel-companion"), in_out_dir);
    EXPECT_EQ(dotted.exit_code, 0) << dotted.err;
    EXPECT_TRUE(fs::is_regular_file(out_dir / "p.orvel-companion"));
}

// Alpha is asked of sprites, not of background layers. The new layer is stored as a file and also
// entered in theme.json, and the build must accept both.
TEST_F(BuildTest, WebPCardAndLayersNeedNoAlpha) {
    write_file(source / "themes/standard/background/middleground.webp",
               flat_webp(1344, 768, false));
    // The theme is parsed, extended and written back, which keeps its existing layers and adds one
    // at the end.
    auto theme = nlohmann::ordered_json::parse(read_file(source / "themes/standard/theme.json"));
    theme["background_layers"].push_back({{"role", "middleground"},
                                          {"path", "themes/standard/background/middleground.webp"},
                                          {"depth", 0.5},
                                          {"blend_mode", "normal"},
                                          {"opacity", 1}});
    write_file(source / "themes/standard/theme.json", theme.dump());
    const auto result = build(out_dir / "p.orvel-companion");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // One more than the 95 files of the unchanged source, so the new layer was really packed and
    // not passed over.
    EXPECT_NE(result.out.find("files=96\n"), std::string::npos);
}

TEST_F(BuildTest, SpritesWithAnOpaqueAlphaChannelKeepIt) {
    // A sprite whose alpha channel holds only opaque pixels still has one.
    auto with_alpha = [](int width, int height) {
        Bytes webp = flat_webp(width, height, false);
        // The VP8L data starts at byte 20 with a signature byte, followed by 32 header bits in
        // bytes 21 to 24: 14 for width, 14 for height, then alpha. Alpha is therefore bit 28,
        // which is bit 4 of byte 24, or 0x10.
        webp[24] |= 0x10;  // the VP8L header's alpha bit
        return webp;
    };
    // The loop replaces the contents of files that already exist and creates no new names while
    // the folder is being walked.
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const auto path = entry.path().generic_string();
        if (!path.ends_with(".webp")) continue;
        // Chat and chibi sprites get different sizes, 48 by 64 and 768 by 768; WebP files in other
        // folders stay as they are.
        if (path.find("/chat/") != std::string::npos) write_file(entry.path(), with_alpha(48, 64));
        if (path.find("/chibi/") != std::string::npos)
            write_file(entry.path(), with_alpha(768, 768));
    }
    const fs::path package = out_dir / "p.orvel-companion";
    const auto built = build(package);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // Verification has to accept the sprites too. If either side judged alpha by looking for
    // transparent pixels, these images would fail.
    const auto verified =
        run_tool({"verify", "--package", package.string(), "--app-version", "1.0.0", "--key-id",
                  test_key_id, "--public-key-hex", test_public_key_hex()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verified.out, built.out);
}

TEST_F(BuildTest, AReportThatCannotBeWrittenFailsTheBuildAndLeavesNoPackage) {
    const fs::path package = out_dir / "p.orvel-companion";
    // Writing to /dev/full fails as on a full disk, which makes the report the step that breaks. A
    // shell is needed for the redirections, and the quotes keep paths with spaces whole. The error
    // text goes to the parent folder, so that the output folder can be checked for being empty.
    const std::string command =
        "ORVEL_COMPANION_SIGNING_KEY_HEX=" + test_key_hex() + " '" + ORVEL_COMPANION_TOOL +
        "' build --source '" + source.string() + "' --output '" + package.string() +
        "' --app-version 1.0.0 >/dev/full 2>'" + (dir.path() / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    // system() returns a wait status and not the exit code, so it must be known to be a normal
    // exit before the code is taken from it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto err = read_file(dir.path() / "err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()), "OUTPUT_ERROR\n");
    // The build must not leave a package behind that it could not report, even if the file was
    // already finished when the report failed.
    EXPECT_FALSE(fs::exists(package));
    // Goes further than the line above: a temporary file left under another name would also fail
    // the test.
    EXPECT_TRUE(fs::is_empty(out_dir));
}

TEST(TemporaryOutput, TakesTheFirstFreeOfSixtyFourNames) {
    TempDir dir;
    const fs::path output = dir.path() / "p.orvel-companion";
    // The name starts with a dot and holds the process id, so two processes building the same
    // output do not try the same names.
    const std::string stem = ".p.orvel-companion.partial-" + std::to_string(::getpid()) + "-";
    auto first = temporary_output(output);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir.path() / (stem + "0.orvel-companion"));
    write_file(*first, "taken");
    // Name 1 is taken by a link that leads nowhere. It still has to count as used, which is why
    // the next call gives 2.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / (stem + "1.orvel-companion"));
    EXPECT_EQ(*temporary_output(output), dir.path() / (stem + "2.orvel-companion"));
    // Fills 2 to 63; with 0 and 1 already taken, the 64 names are used up and the next call must
    // fail instead of trying 64.
    for (int n = 2; n < 64; ++n)
        write_file(dir.path() / (stem + std::to_string(n) + ".orvel-companion"), "taken");
    EXPECT_EQ(temporary_output(output).error(), CliError::OutputError);
    // Without a parent folder in the path there is no place to put the temporary file, the same
    // rule that refuses bare names in the build.
    EXPECT_EQ(temporary_output("p.orvel-companion").error(), CliError::OutputError);
    // The middle part of this path was never created, so the parent folder is missing and the call
    // fails.
    EXPECT_EQ(temporary_output(dir.path() / "p.orvel-companion" / "x.orvel-companion").error(),
              CliError::OutputError);
}

}  // namespace
}  // namespace companion_builder::testing
