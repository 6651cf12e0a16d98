// The two shipped companions as this build made them, and their installation at every start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support.hpp"

namespace companion_install {
namespace {

using namespace testing;
using Error = CompanionInstallError;

const fs::path shipped_dir = SHIPPED_COMPANIONS_DIR;
const semver::Version app_version = *semver::parse("1.0.1");

// A resource folder holding copies of the shipped files, for tests that change them.
fs::path copy_resources(const TempDir& dir) {
    const fs::path resources = dir.path() / "resources";
    fs::create_directories(resources / "bundled-companions");
    for (const auto& row : shipped_packages())
        fs::copy_file(shipped_dir / row.file_name, resources / "bundled-companions" / row.file_name);
    return resources;
}

TEST(Shipped, TheBuiltPackagesMatchTheTableAndVerifyAgainstTheBuiltInKey) {
    const auto trust = release_trust_store();
    ASSERT_EQ(trust.entries().size(), 1u);
    EXPECT_EQ(trust.entries().begin()->first, "studio-tamsu-main-2026");
    EXPECT_EQ(native_trust_store().entries(), trust.entries());
    std::set<std::string> names;
    for (const auto& row : shipped_packages()) {
        SCOPED_TRACE(std::string(row.file_name));
        EXPECT_EQ(sha256_file(shipped_dir / row.file_name).value(), row.sha256);
        auto verified = companion_package::verify(shipped_dir / row.file_name, app_version, trust, true);
        ASSERT_TRUE(verified.has_value()) << companion_package::error_text(verified.error());
        const auto& p = verified->package;
        EXPECT_EQ(p.companion_id, row.companion_id);
        EXPECT_EQ(p.publisher_name, "Studio Tamsu");
        EXPECT_EQ(p.minimum_app_version.to_string(), "0.6.0");
        EXPECT_EQ(p.themes, std::vector<std::string>{"standard"});
        // Persona texts in both languages.
        EXPECT_TRUE(p.locales.contains("de") && p.locales.contains("en"));
        EXPECT_NE(p.locales.at("de").tagline, p.locales.at("en").tagline);
        EXPECT_TRUE(p.files.contains("companion/persona/locales/de/voice.md"));
        names.insert(p.name);
        EXPECT_TRUE(verified->card.has_value());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Dorune", "Borvanis"}));
}

TEST(Shipped, EverySpriteIsDrawnForItsOwnExpressionAndSlot) {
    // Same drawing, same lossless bytes: distinct digests mean distinct pictures.
    std::set<std::string> digests;
    std::size_t sprites = 0;
    for (const auto& row : shipped_packages()) {
        auto p = companion_package::verify_package(shipped_dir / row.file_name, app_version,
                                                   release_trust_store());
        ASSERT_TRUE(p.has_value());
        for (const auto& [path, file] : p->files) {
            if (!path.ends_with(".webp") || path.starts_with("companion/")) continue;
            ++sprites;
            EXPECT_TRUE(digests.insert(file.sha256).second) << row.file_name << " " << path;
        }
    }
    EXPECT_EQ(sprites, 2u * 2u * companion_package::expressions.size());
}

TEST(Shipped, TheFirstStartInstallsBothAndTheNextFindsThemInstalled) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    auto store = install_bundled_packages(data, shipped_dir.parent_path(), app_version);
    ASSERT_TRUE(store.has_value()) << store.error().code();
    EXPECT_EQ(*store, data / "bundled-companions");
    for (const auto& row : shipped_packages()) {
        const fs::path companion = *store / "companions" / std::string(row.companion_id);
        auto pointer = read_current_pointer(companion).value().value();
        EXPECT_EQ(pointer.version, "0.8.0");
        EXPECT_EQ(pointer.package_sha256, row.sha256);
        EXPECT_TRUE(fs::is_regular_file(companion / "version-0.8.0" / "extracted" / "companion" /
                                        "presentation" / "card.webp"));
    }
    const auto before = snapshot(*store);
    EXPECT_EQ(install_bundled_packages(data, shipped_dir.parent_path(), app_version), store);
    EXPECT_EQ(snapshot(*store), before);

    // A lost pointer: the package goes in again and finds its version in place.
    const auto& first = shipped_packages()[0];
    const fs::path companion = *store / "companions" / std::string(first.companion_id);
    fs::remove(companion / "current.json");
    EXPECT_EQ(install_bundled_packages(data, shipped_dir.parent_path(), app_version), store);
    EXPECT_EQ(read_current_pointer(companion).value().value().package_sha256, first.sha256);
}

TEST(Shipped, AChangedOrMissingShippedFileStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> change;
        Error error;
    };
    const Case cases[] = {
        {"one changed byte",
         [](const fs::path& file) {
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(40);
             f.put('\x5a');
         },
         Error::PackageVersionConflict},
        {"missing", [](const fs::path& file) { fs::remove(file); }, Error::InstallFailed},
        {"a link to the real file",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(shipped_dir / file.filename(), file);
         },
         Error::InstallFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path resources = copy_resources(dir);
        c.change(resources / "bundled-companions" / std::string(shipped_packages()[1].file_name));
        auto result = install_bundled_packages(dir.path() / "data", resources, app_version);
        EXPECT_EQ(result, std::unexpected(c.error));
        // The first row is installed before the second fails, and stays.
        EXPECT_TRUE(fs::exists(dir.path() / "data" / "bundled-companions" / "companions" /
                               std::string(shipped_packages()[0].companion_id) / "current.json"));
    }
}

// The shipped store's pointer is read at every start: whatever is swapped in for it ends the
// start with a code at once instead of hanging on it or reading it without end.
TEST(Shipped, AHostilePointerEndsTheStartWithoutHanging) {
    using Swap = std::function<void(const fs::path& pointer)>;
    const std::pair<const char*, Swap> cases[] = {
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"oversized", [](const fs::path& p) {
             std::ofstream(p) << std::string(max_pointer_bytes + 1, ' ');
         }},
    };
    for (const auto& [name, swap] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        ASSERT_TRUE(install_bundled_packages(data, shipped_dir.parent_path(), app_version).has_value());
        const fs::path pointer = data / "bundled-companions" / "companions" /
                                 std::string(shipped_packages()[0].companion_id) / "current.json";
        fs::remove(pointer);
        swap(pointer);
        auto start = std::async(std::launch::async, [&] {
            return install_bundled_packages(data, shipped_dir.parent_path(), app_version);
        });
        ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(start.get(), std::unexpected(Error(Error::CompanionInstallPointer)));
    }
}

}  // namespace
}  // namespace companion_install
