// The two shipped companions as this build made them, and their installation at every start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "../app/other_build.hpp"
#include "support.hpp"

namespace companion_install {
namespace {

using namespace testing;
using Error = CompanionInstallError;

// install_bundled_packages is given the parent of this folder and looks for "bundled-companions"
// below it, so the build's output folder has to bear that name. copy_resources lays out its copies
// in the same way.
const fs::path shipped_dir = SHIPPED_COMPANIONS_DIR;
// The parse result is dereferenced unchecked because the text is a constant. The version has to be
// at least 0.6.0, the minimum the shipped packages declare.
const semver::Version app_version = *semver::parse("1.0.1");

// A resource folder holding copies of the shipped files, for tests that change them.
fs::path copy_resources(const TempDir& dir) {
    const fs::path resources = dir.path() / "resources";
    fs::create_directories(resources / "bundled-companions");
    for (const auto& row : shipped_packages())
        fs::copy_file(shipped_dir / row.file_name,
                      resources / "bundled-companions" / row.file_name);
    return resources;
}

// Ties together three things that must change in step: the package files, the table of their
// digests, and the key they are verified against. A rebuilt package with an old table row fails at
// the digest; one signed with another key fails at verification.
TEST(Shipped, TheBuiltPackagesMatchTheTableAndVerifyAgainstTheBuiltInKey) {
    const auto trust = release_trust_store();
    // Fatal, because the next line dereferences the first entry.
    ASSERT_EQ(trust.entries().size(), 1u);
    EXPECT_EQ(trust.entries().begin()->first, "studio-tamsu-main-2026");
    EXPECT_EQ(native_trust_store().entries(), trust.entries());
    std::set<std::string> names;
    for (const auto& row : shipped_packages()) {
        SCOPED_TRACE(std::string(row.file_name));
        EXPECT_EQ(sha256_file(shipped_dir / row.file_name).value(), row.sha256);
        auto verified =
            companion_package::verify(shipped_dir / row.file_name, app_version, trust, true);
        ASSERT_TRUE(verified.has_value()) << companion_package::error_text(verified.error());
        const auto& p = verified->package;
        EXPECT_EQ(p.companion_id, row.companion_id);
        EXPECT_EQ(p.publisher_name, "Studio Tamsu");
        EXPECT_EQ(p.minimum_app_version.to_string(), "0.6.0");
        EXPECT_EQ(p.themes, std::vector<std::string>{"standard"});
        // Persona texts in both languages.
        EXPECT_TRUE(p.locales.contains("de") && p.locales.contains("en"));
        // Having both locales is not enough, since the same text could stand under each; the
        // taglines must differ.
        EXPECT_NE(p.locales.at("de").tagline, p.locales.at("en").tagline);
        EXPECT_TRUE(p.files.contains("companion/persona/locales/de/voice.md"));
        names.insert(p.name);
        EXPECT_TRUE(verified->card.has_value());
    }
    // Comparing the collected set also proves that the loop ran and that the two packages do not
    // carry the same name.
    EXPECT_EQ(names, (std::set<std::string>{"Dorune", "Borvanis"}));
}

TEST(Shipped, EverySpriteIsDrawnForItsOwnExpressionAndSlot) {
    // Same drawing, same lossless bytes: distinct digests mean distinct pictures.
    std::set<std::string> digests;
    // Counted apart from the digests, so the total at the end does not depend on the pictures
    // being distinct.
    std::size_t sprites = 0;
    for (const auto& row : shipped_packages()) {
        auto p = companion_package::verify_package(shipped_dir / row.file_name, app_version,
                                                   release_trust_store());
        ASSERT_TRUE(p.has_value());
        for (const auto& [path, file] : p->files) {
            // Pictures below "companion/", such as the presentation card, are not sprites and
            // would upset the count.
            if (!path.ends_with(".webp") || path.starts_with("companion/")) continue;
            ++sprites;
            // The set is shared by both packages, so a sprite reused from the other companion
            // fails just like one repeated within a package. insert reports false in second when
            // the digest was already there.
            EXPECT_TRUE(digests.insert(file.sha256).second) << row.file_name << " " << path;
        }
    }
    // Two companions times two slots times the number of expressions. Without this total, a
    // package that lacks sprites would pass, since the loop above judges just those it finds.
    EXPECT_EQ(sprites, 2u * 2u * companion_package::expressions.size());
}

TEST(Shipped, TheFirstStartInstallsBothAndTheNextFindsThemInstalled) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const auto store =
        std::optional(install_bundled_packages(data, shipped_dir.parent_path(), app_version));
    // The store's path is also returned when a companion could not be installed, so this does not
    // prove success; the pointers checked below do.
    EXPECT_EQ(*store, data / "bundled-companions");
    for (const auto& row : shipped_packages()) {
        const fs::path companion = *store / "companions" / std::string(row.companion_id);
        auto pointer = read_current_pointer(companion).value().value();
        EXPECT_EQ(pointer.version, "0.8.0");
        EXPECT_EQ(pointer.package_sha256, row.sha256);
        EXPECT_TRUE(fs::is_regular_file(companion / "version-0.8.0" / "extracted" / "companion" /
                                        "presentation" / "card.webp"));
    }
    // The second start must leave the whole store unchanged, so it may not rewrite a pointer or
    // copy a package again.
    const auto before = snapshot(*store);
    EXPECT_EQ(install_bundled_packages(data, shipped_dir.parent_path(), app_version), *store);
    EXPECT_EQ(snapshot(*store), before);

    // A lost pointer: the package goes in again and finds its version in place.
    const auto& first = shipped_packages()[0];
    const fs::path companion = *store / "companions" / std::string(first.companion_id);
    fs::remove(companion / "current.json");
    EXPECT_EQ(install_bundled_packages(data, shipped_dir.parent_path(), app_version), *store);
    // The new pointer must carry the table's digest, so the version found on disk was recognised
    // as the build's own package.
    EXPECT_EQ(read_current_pointer(companion).value().value().package_sha256, first.sha256);
}

// A shipped file the build did not make leaves its companion out; the other one is installed and
// the start goes on. A link in the resource folder is the packager's business: it is followed.
TEST(Shipped, AShippedFileThatIsNotTheBuildsLeavesOnlyItsCompanionOut) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> change;
        // Tells whether the second companion ends up with a pointer; the first must have one in
        // each case.
        bool installed;
        std::string_view line;
    };
    const Case cases[] = {
        {"one changed byte",
         [](const fs::path& file) {
             // Opening for both reading and writing keeps the content, where a plain output stream
             // would empty the file. One byte at offset 40 is replaced and the length stays the
             // same, so a size check could not notice it.
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(40);
             f.put('\x5a');
         },
         false, "shipped companion unavailable (package_version_conflict)"},
        {"missing", [](const fs::path& file) { fs::remove(file); }, false,
         "shipped companion unavailable (install_failed)"},
        {"a link to the real file",
         [](const fs::path& file) {
             // The link leads to the real package, so the bytes read through it still match the
             // table and the companion is installed without a message.
             fs::remove(file);
             fs::create_symlink(shipped_dir / file.filename(), file);
         },
         true, ""},
    };
    const auto& first = shipped_packages()[0];
    const auto& second = shipped_packages()[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path resources = copy_resources(dir);
        // Just the second package is changed. The first serves as the control that shows the start
        // went on.
        c.change(resources / "bundled-companions" / std::string(second.file_name));
        ::testing::internal::CaptureStderr();
        const fs::path store =
            install_bundled_packages(dir.path() / "data", resources, app_version);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(store, dir.path() / "data" / "bundled-companions");
        const fs::path companions = store / "companions";
        EXPECT_TRUE(fs::exists(companions / std::string(first.companion_id) / "current.json"));
        EXPECT_EQ(fs::exists(companions / std::string(second.companion_id) / "current.json"),
                  c.installed);
        if (c.line.empty()) {
            EXPECT_EQ(said, "");
        } else {
            // The whole output is compared, so there must be exactly one line, naming the file
            // that was left out and the reason.
            EXPECT_EQ(said, "[companion-install] " + std::string(second.file_name) + ": " +
                                std::string(c.line) + "\n");
        }
    }
}

// The shipped store is a cache of what the build ships: whatever was swapped in for an entry, or
// another build's package of the same version, is set aside and the build's package installed
// again, at once, without hanging on a FIFO or reading a device without end.
TEST(Shipped, ADamagedOrForeignEntryIsSetAsideAndInstalledAgain) {
    const auto& row = shipped_packages()[0];
    const auto& other = shipped_packages()[1];
    using Damage = std::function<std::string(const fs::path& data, const fs::path& companion)>;
    // Wraps a swap of current.json as a Damage. The old pointer is removed first, because a link,
    // FIFO or directory cannot be created under a name that exists. The empty string returned
    // means the damage was done.
    const auto pointer_swap = [](std::function<void(const fs::path&)> swap) -> Damage {
        return [swap](const fs::path&, const fs::path& companion) {
            fs::remove(companion / "current.json");
            swap(companion / "current.json");
            return std::string();
        };
    };
    struct Case {
        const char* name;
        Damage damage;
        // The error that led to setting the entry aside, as it appears in parentheses in the
        // message.
        std::string_view code;
        std::string_view set_aside = "";  // below "set-aside"; the companion's id when empty
    };
    const Case cases[] = {
        {"pointer: a link to /dev/zero",
         pointer_swap([](const fs::path& p) { fs::create_symlink("/dev/zero", p); }),
         "COMPANION_INSTALL_POINTER"},
        {"pointer: a FIFO", pointer_swap([](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }),
         "COMPANION_INSTALL_POINTER"},
        {"pointer: 64 MiB", pointer_swap([](const fs::path& p) {
             // One space is written and the file is then extended to 64u << 20, which is
             // 67,108,864 bytes. The added part reads as zeros, so a large file is made without
             // writing it out.
             std::ofstream(p) << ' ';
             fs::resize_file(p, 64u << 20);
         }),
         "COMPANION_INSTALL_POINTER"},
        {"pointer: a directory", pointer_swap([](const fs::path& p) { fs::create_directory(p); }),
         "COMPANION_INSTALL_POINTER"},
        {"pointer: bad JSON",
         pointer_swap([](const fs::path& p) { std::ofstream(p) << "{\"schema_version\":1,"; }),
         "COMPANION_INSTALL_POINTER"},
        {"the package file is missing",
         [](const fs::path&, const fs::path& companion) {
             (void)make_directories_writable(companion);
             // Removing a file needs write permission on its folder, hence the call before it. The
             // pointer stays and still names 0.8.0, so it is valid but its package is gone.
             fs::remove(companion / "version-0.8.0" / "package.orvel-companion");
             return std::string();
         },
         "install_failed"},
        {"the companion is a file",
         [](const fs::path&, const fs::path& companion) {
             (void)make_directories_writable(companion);
             fs::remove_all(companion);
             std::ofstream(companion) << "x";
             return std::string();
         },
         "storage_unavailable"},
        {"another build's package of the same version",
         [&](const fs::path& data, const fs::path& companion) {
             (void)make_directories_writable(companion);
             // The build's own copy is cleared first, so the other build's package is not refused
             // as a conflict while the damage is being prepared.
             fs::remove_all(companion);
             return orvel_test::other_build::install_shipped(data, "Dorune");
         },
         "package_version_conflict"},
        {"the store's companions folder is a link",
         [](const fs::path&, const fs::path& companion) {
             // The real folder moves to "elsewhere" and a link takes its name. Each path below
             // still leads to intact content, so the refusal can come from the link alone.
             const fs::path companions = companion.parent_path();
             (void)make_directories_writable(companions);
             fs::rename(companions, companions.parent_path() / "elsewhere");
             fs::create_symlink(companions.parent_path() / "elsewhere", companions);
             return std::string();
         },
         "storage_unavailable", "companions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        // Each case starts from a store that was installed properly, so the damage is the one
        // thing wrong with it.
        const fs::path store =
            install_bundled_packages(data, shipped_dir.parent_path(), app_version);
        const fs::path companion = store / "companions" / std::string(row.companion_id);
        // An empty string means the damage succeeded; other text stops the test before it judges a
        // store that was not damaged as intended.
        ASSERT_EQ(c.damage(data, companion), "");
        // The start runs on a thread of its own so the test can set a time limit. Opening a FIFO
        // without a writer can block, and reading /dev/zero does not end, so a wrong read would
        // otherwise stall here without a message.
        auto start = std::async(std::launch::async, [&] {
            ::testing::internal::CaptureStderr();
            install_bundled_packages(data, shipped_dir.parent_path(), app_version);
            return ::testing::internal::GetCapturedStderr();
        });
        ASSERT_EQ(start.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const std::string said = start.get();
        const std::string aside =
            c.set_aside.empty() ? std::string(row.companion_id) : std::string(c.set_aside);
        // The wording depends on what was replaced. A companion is "installed again"; the shared
        // folder is "made again", as in "[companion-install] companions: set aside and made again
        // (storage_unavailable)".
        EXPECT_EQ(said, "[companion-install] " + aside + ": " +
                            (c.set_aside.empty() ? "set aside and installed again"
                                                 : "set aside and made again") +
                            " (" + std::string(c.code) + ")\n");
        // symlink_status looks at the entry itself and does not follow it, so a link that was set
        // aside counts whatever its target is.
        EXPECT_TRUE(fs::exists(fs::symlink_status(store / "set-aside" / aside)));
        // Both are checked: when the shared folder is set aside both have to be installed again,
        // and in the other cases the second must have stayed usable.
        for (const auto* each : {&row, &other}) {
            const fs::path dir_of = store / "companions" / std::string(each->companion_id);
            auto pointer = read_current_pointer(dir_of);
            // The outer result tells whether the pointer could be read, the inner one whether
            // there is a pointer; both are needed before it is dereferenced.
            ASSERT_TRUE(pointer.has_value() && pointer->has_value()) << each->file_name;
            EXPECT_EQ((*pointer)->package_sha256, each->sha256);
            // A correct pointer does not show that the files are there, so the card is also looked
            // up by way of the store.
            EXPECT_TRUE(resolve_effective_current_asset(data, store, app_version,
                                                        each->companion_id,
                                                        "companion/presentation/card.webp")
                            .has_value())
                << each->file_name;
        }
        // The next start finds both in place and says nothing.
        const auto before = snapshot(store / "companions");
        ::testing::internal::CaptureStderr();
        // The silence shows that the repair lasts: an entry set aside once must not be replaced
        // again at each start.
        install_bundled_packages(data, shipped_dir.parent_path(), app_version);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Just "companions" is compared, the part a start works from; what was set aside lies
        // outside it.
        EXPECT_EQ(snapshot(store / "companions"), before);
    }
}

}  // namespace
}  // namespace companion_install
