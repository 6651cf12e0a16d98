// The real application under the virtual display with the stand-in local service listing the
// companion stores (its default catalogue): the user opens the settings page's companion section,
// imports a package that the builder tool made (the file panel answers with it), sees its preview,
// confirms it, finds the new companion in the list with its portrait drawn through the companion
// scheme, and switches to it. The section and the preview are snapshotted into $ORVEL_ARTIFACTS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../app/companion_package.hpp"
#include "../app/other_build.hpp"
#include "../app/real_app.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace orvel_test::companion_package;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
// Verifying and installing a package on a loaded machine.
constexpr auto kInstallDeadline = 30s;

const std::string kDorune = "9ae5445e-2e85-43fd-a766-13ad05846967";
const std::string kBorvanis = "0cdaeb18-3f6e-4908-a14a-339a5c715a32";
const std::string kMaelis = "5b0e6c1a-8d2f-4e3a-9b7c-2d4e6f8a0b1c";
const std::string kEndlessLink = "6c1f2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kEndlessFifo = "7d2a3b4c-5e6f-4a71-9b8c-0d1e2f3a4b5c";

// A companion of its own, Maelis, made from Dorune's sources with Borvanis' card and signed the way
// the shipped packages are: what a publisher hands the user.
fs::path build_package(const fs::path& dir) {
    const fs::path source = dorune_source(dir, "maelis-source");
    edit(source / "package.source.json", [](std::string& descriptor) {
        replace_all(descriptor, kDorune, kMaelis);
        replace_all(descriptor, "\"0.8.0\"", "\"1.0.0\"");
    });
    edit(source / "companion/meta.json",
         [](std::string& meta) { replace_all(meta, "\"Dorune\"", "\"Maelis\""); });
    return sign(source, dir / "Maelis-1.0.0.orvel-companion");
}

// Goes to the settings page's companion section the way a user does; answers the listed entries
// once both shipped companions are there, else null.
constexpr std::string_view kOpenSection = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
const section = document.querySelector('[data-testid="companion-section"]');
if (!section) {
  if (root.dataset.view !== 'settings') document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
  else document.querySelector('button[data-section="companion"]')?.click();
  return JSON.stringify(null);
}
const entries = [...section.querySelectorAll('[data-companion-id]')];
if (entries.length < 2) return JSON.stringify(null);
return JSON.stringify(entries.map((e) => ({ id: e.dataset.companionId, label: e.getAttribute('aria-label'), pressed: e.getAttribute('aria-pressed') })));
)JS";

// A button of the section or of the open dialog by its text; answers whether it was clicked.
std::string click(const std::string& scope, const std::string& text) {
    return "const scope = document.querySelector('" + scope +
           "');\n"
           "const button = [...(scope?.querySelectorAll('button') ?? [])].find((b) => "
           "b.innerText.trim() === '" +
           text +
           "' && !b.disabled);\n"
           "button?.click();\n"
           "return JSON.stringify(button ? true : null);";
}

// The preview once its card picture has been decoded, else null.
const std::string kPreview = R"JS(
const dialog = document.querySelector('[data-testid="companion-preview"]');
const card = dialog?.querySelector('[data-testid="companion-preview-card"]');
if (!card || !card.complete || card.naturalWidth === 0) return JSON.stringify(null);
)JS" + std::string(kSettle) + R"JS(
return JSON.stringify({ text: dialog.innerText, width: card.naturalWidth, height: card.naturalHeight });
)JS";

// After the confirmation: the success box and the new entry with its portrait drawn, else null.
const std::string kInstalled = R"JS(
const section = document.querySelector('[data-testid="companion-section"]');
const error = section?.querySelector('[data-testid="companion-error"]');
if (error) return JSON.stringify({ error: error.innerText });
const success = section?.querySelector('[data-testid="companion-import-success"]');
const entry = section?.querySelector('[data-companion-id="MAELIS"]');
const portrait = entry?.querySelector('img');
if (!success || !portrait || !portrait.complete || portrait.naturalWidth === 0) return JSON.stringify(null);
)JS" + std::string(kSettle) + R"JS(
return JSON.stringify({ success: success.innerText, entry: entry.innerText, portrait: portrait.getAttribute('src'), width: portrait.naturalWidth });
)JS";

// Once the switch has finished and the new companion is the chosen one, else null.
const std::string kSwitched = R"JS(
const section = document.querySelector('[data-testid="companion-section"]');
const error = section?.querySelector('[data-testid="companion-error"]');
if (error) return JSON.stringify({ error: error.innerText });
const entry = section?.querySelector('[data-companion-id="MAELIS"]');
if (entry?.getAttribute('aria-pressed') !== 'true' || entry.getAttribute('aria-busy') === 'true') return JSON.stringify(null);
// The switch's notice has gone, so the picture shows the section alone.
if (document.querySelector('[data-sonner-toast]')) return JSON.stringify(null);
)JS" + std::string(kSettle) + R"JS(
return JSON.stringify({
  pressed: [...section.querySelectorAll('[data-companion-id][aria-pressed="true"]')].map((e) => e.dataset.companionId),
});
)JS";

std::string with_id(std::string script) {
    replace_all(script, "MAELIS", kMaelis);
    return script;
}

class CompanionImportInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        // A release build signs with the publisher's key, which tests do not get.
        if (!fs::exists(SHIPPED_KEY_FILE))
            GTEST_SKIP() << "a release build: its publisher key is not given to tests";
        prepare("orvel-companion-import");
        // The stand-in's default catalogue, the one a development run of the program shows.
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        ::setenv("ORVEL_STANDIN_USER", ("{\"companion_id\":\"" + kBorvanis + "\"}").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_USER");
        RealAppTest::TearDown();
    }
};

TEST_F(CompanionImportInApp, APackageIsImportedThroughThePreviewAndSwitchedTo) {
    const fs::path package = build_package(root_);
    ASSERT_FALSE(package.empty()) << "the package could not be built";
    const fs::path preview_png = artifacts() / "companion-import-preview.png";
    const fs::path section_png = artifacts() / "companion-import-section.png";
    std::error_code ignored;
    fs::remove(preview_png, ignored);
    fs::remove(section_png, ignored);

    std::expected<Json, std::string> listed = std::unexpected("not run");
    std::expected<Json, std::string> preview = std::unexpected("not run");
    std::expected<Json, std::string> installed = std::unexpected("not run");
    std::expected<Json, std::string> switched = std::unexpected("not run");
    ShotResult preview_shot = std::unexpected("not run");
    ShotResult section_shot = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        shell::plugins::install_dialog_backend(app, std::make_shared<PickedFile>(package));
        Page page(app);
        listed = page.wait_for(std::string(kOpenSection), kPageDeadline);
        if (!listed) return;
        if (auto pressed = page.wait_for(
                click("[data-testid=\"companion-section\"]", "Import Companion…"), 10s);
            !pressed) {
            preview = std::unexpected("the import button: " + pressed.error());
            return;
        }
        preview = page.wait_for(kPreview, kInstallDeadline);
        if (!preview) return;
        preview_shot = page.snapshot(preview_png);
        if (auto pressed =
                page.wait_for(click("[data-testid=\"companion-preview\"]", "Import"), 10s);
            !pressed) {
            installed = std::unexpected("the confirm button: " + pressed.error());
            return;
        }
        installed = page.wait_for(with_id(kInstalled), kInstallDeadline);
        if (!installed || installed->contains("error")) return;
        if (auto pressed = page.wait_for(
                click("[data-testid=\"companion-import-success\"]", "Switch now"), 10s);
            !pressed) {
            switched = std::unexpected("the switch button: " + pressed.error());
            return;
        }
        switched = page.wait_for(with_id(kSwitched), 20s);
        if (switched && !switched->contains("error")) section_shot = page.snapshot(section_png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), 2u) << listed->dump();
    for (const auto& entry : *listed)
        EXPECT_EQ(entry["pressed"], entry["id"] == kBorvanis ? "true" : "false") << listed->dump();

    ASSERT_TRUE(preview.has_value()) << preview.error();
    const std::string preview_text = (*preview)["text"].get<std::string>();
    EXPECT_NE(preview_text.find("Maelis will be added."), std::string::npos) << preview_text;
    EXPECT_NE(preview_text.find("By Studio Tamsu · Version 1.0.0 · 1 outfit"), std::string::npos)
        << preview_text;
    EXPECT_EQ((*preview)["width"], 768);
    EXPECT_EQ((*preview)["height"], 1344);

    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_FALSE(installed->contains("error")) << installed->dump();
    EXPECT_NE((*installed)["success"].get<std::string>().find("Maelis was imported."),
              std::string::npos)
        << installed->dump();
    EXPECT_NE((*installed)["entry"].get<std::string>().find("Imported · 1.0.0"), std::string::npos)
        << installed->dump();
    // Borvanis' card, served for the new companion by the scheme from the user's store.
    EXPECT_EQ((*installed)["portrait"], "orvel-companion://" + kMaelis + "/presentation/card.webp");
    EXPECT_EQ((*installed)["width"], 768);
    EXPECT_TRUE(fs::is_directory(root_ / "data" / "companions" / kMaelis / "version-1.0.0"));

    ASSERT_TRUE(switched.has_value()) << switched.error();
    EXPECT_EQ((*switched)["pressed"], Json::array({kMaelis})) << switched->dump();

    for (const auto* shot : {&preview_shot, &section_shot}) {
        ASSERT_TRUE(shot->has_value()) << shot->error();
        EXPECT_GT((*shot)->colours, 8u) << "the snapshot shows no picture";
    }
    std::printf("[companion_import_inapp] snapshots: %s %s\n", preview_png.c_str(),
                section_png.c_str());
}

// The section once it shows the damaged notice beside the damaged entry, else null.
const std::string kDamaged =
    std::string(kOpenSection).substr(0, std::string(kOpenSection).find("const entries")) + R"JS(
const notice = section.querySelector('[data-testid="companion-damaged"]');
const entry = section.querySelector('[data-companion-id="MAELIS"]');
if (!notice || !entry) return JSON.stringify(null);
)JS" +
    std::string(kSettle) + R"JS(
return JSON.stringify({ notice: notice.innerText, entry: entry.innerText, disabled: entry.disabled });
)JS";

// Removes the damaged companion through the notice and the question; answers once it is gone.
const std::string kRemoveDamaged = R"JS(
const section = document.querySelector('[data-testid="companion-section"]');
const notice = section?.querySelector('[data-testid="companion-damaged"]');
const entry = section?.querySelector('[data-companion-id="MAELIS"]');
if (section && !notice && !entry) return JSON.stringify({ removed: true, error: section.querySelector('[data-testid="companion-error"]')?.innerText ?? null });
const yes = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.innerText.trim() === 'Remove');
if (yes) yes.click();
else if (notice && !window.__removeAsked) {
  window.__removeAsked = true;
  [...notice.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Remove')?.click();
}
return JSON.stringify(null);
)JS";

// An imported companion whose pointer was tampered with: the section names it damaged, it cannot be
// chosen, and the user removes it.
TEST_F(CompanionImportInApp, ADamagedImportIsShownAsSuchAndRemoved) {
    const fs::path package = build_package(root_);
    ASSERT_FALSE(package.empty()) << "the package could not be built";
    {
        auto installer = companion_install::CompanionInstaller::create(
            root_ / "data", *semver::parse("1.0.1"), companion_install::native_trust_store());
        ASSERT_TRUE(installer.has_value());
        auto copy = (*installer)->copy_for_install(package);
        ASSERT_TRUE(copy.has_value());
        ASSERT_TRUE((*installer)->install_archive(*copy).has_value());
        fs::remove(*copy);
    }
    // Still JSON that the service reads, but not the store's own record any more.
    const fs::path pointer = root_ / "data" / "companions" / kMaelis / "current.json";
    edit(pointer, [](std::string& text) { text.insert(1, "\"extra\":1,"); });
    const fs::path shot_png = artifacts() / "companion-damaged.png";

    std::expected<Json, std::string> shown = std::unexpected("not run");
    std::expected<Json, std::string> removed = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        shown = page.wait_for(with_id(kDamaged), kPageDeadline);
        if (!shown) return;
        shot = page.snapshot(shot_png);
        removed = page.wait_for(with_id(kRemoveDamaged), 20s);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_NE((*shown)["notice"].get<std::string>().find(
                  "Maelis is damaged and cannot be used. Remove it or import its package again."),
              std::string::npos)
        << shown->dump();
    EXPECT_NE((*shown)["entry"].get<std::string>().find("Damaged"), std::string::npos)
        << shown->dump();
    EXPECT_EQ((*shown)["disabled"], true);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ((*removed)["error"], nullptr) << removed->dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "data" / "companions" / kMaelis)));
    ASSERT_TRUE(shot.has_value()) << shot.error();
    std::printf("[companion_import_inapp] snapshot: %s\n", shot_png.c_str());
}

// The companion section once it lists `count` companions with their portraits drawn through the
// scheme: each entry's id and its portrait's width; else null.
constexpr const char* kSectionWithPortraits = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
const section = document.querySelector('[data-testid="companion-section"]');
if (!section) {
  if (root.dataset.view !== 'settings') document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
  else document.querySelector('button[data-section="companion"]')?.click();
  return JSON.stringify(null);
}
const entries = [...section.querySelectorAll('[data-companion-id]')];
if (entries.length < COUNT) return JSON.stringify(null);
const seen = entries.map((e) => {
  const img = e.querySelector('img');
  return { id: e.dataset.companionId, width: img && img.complete ? img.naturalWidth : 0 };
});
if (seen.some((e) => e.width === 0)) return JSON.stringify(null);
return JSON.stringify(seen);
)JS";

std::string section_with_portraits(std::size_t count) {
    std::string script = kSectionWithPortraits;
    replace_all(script, "COUNT", std::to_string(count));
    return script;
}

// Chooses a companion in the section as a user does (the entry, then "Switch" in the question);
// answers once it is the chosen one, else null.
const std::string kChooseDorune = R"JS(
const entry = document.querySelector('[data-testid="companion-section"] [data-companion-id="DORUNE"]');
if (!entry) return JSON.stringify(null);
if (entry.getAttribute('aria-pressed') === 'true' && entry.getAttribute('aria-busy') !== 'true') return JSON.stringify({ chosen: true });
const yes = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.innerText.trim() === 'Switch');
if (yes) yes.click();
else if (!entry.disabled && entry.getAttribute('aria-busy') !== 'true') entry.click();
return JSON.stringify(null);
)JS";

// The user's store holds two entries whose pointers never end: a link to /dev/zero and a FIFO that
// nobody writes to. The service's listing reads neither (they are shown as damaged, from the native
// side), and the shipped companions are listed beside them.
const std::string kShippedListed =
    std::string(kOpenSection).substr(0, std::string(kOpenSection).find("const entries")) + R"JS(
const ids = [...section.querySelectorAll('[data-companion-id]')].map((e) => e.dataset.companionId);
if (!ids.includes('DORUNE') || !ids.includes('BORVANIS')) return JSON.stringify(null);
return JSON.stringify({ ids, damaged: section.querySelectorAll('[data-testid="companion-damaged"]').length });
)JS";

TEST_F(CompanionImportInApp, PointersThatNeverEndDoNotHoldUpTheList) {
    const fs::path store = root_ / "data" / "companions";
    fs::create_directories(store / kEndlessLink);
    fs::create_symlink("/dev/zero", store / kEndlessLink / "current.json");
    fs::create_directories(store / kEndlessFifo);
    ASSERT_EQ(::mkfifo((store / kEndlessFifo / "current.json").c_str(), 0600), 0);
    std::string script = kShippedListed;
    replace_all(script, "DORUNE", kDorune);
    replace_all(script, "BORVANIS", kBorvanis);

    std::expected<Json, std::string> listed = std::unexpected("not run");
    const int code = run(
        [&](const shell::AppHandle& app) { listed = Page(app).wait_for(script, kPageDeadline); });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ((*listed)["damaged"], 2) << listed->dump();
}

// The shipped store is the build's cache: what another build of the same sources installed there,
// or a pointer swapped for a FIFO, gives way at the start: both companions show with their
// portraits, and the one that was foreign can be chosen.
class ShippedStoreInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-shipped-store");
        ::setenv("ORVEL_STANDIN_SCENARIO", "catalogue=store", 1);
        ::setenv("ORVEL_STANDIN_USER", ("{\"companion_id\":\"" + kBorvanis + "\"}").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_USER");
        RealAppTest::TearDown();
    }
};

TEST_F(ShippedStoreInApp, AForeignAndADamagedShippedCompanionGiveWayAndBothAreUsable) {
    const fs::path data = root_ / "data";
    const fs::path resources = fs::path(orvel::shell::plugins::resource_dir().value());
    const fs::path store =
        companion_install::install_bundled_packages(data, resources, *semver::parse("1.0.1"));
    const fs::path companions = store / "companions";
    // Dorune as another build made it; Borvanis' pointer swapped for a FIFO.
    ASSERT_TRUE(companion_install::make_directories_writable(companions / kDorune).has_value());
    fs::remove_all(companions / kDorune);
    ASSERT_EQ(orvel_test::other_build::install_shipped(data, "Dorune"), "");
    fs::remove(companions / kBorvanis / "current.json");
    ASSERT_EQ(::mkfifo((companions / kBorvanis / "current.json").c_str(), 0600), 0);

    std::expected<Json, std::string> listed = std::unexpected("not run");
    std::expected<Json, std::string> chosen = std::unexpected("not run");
    ::testing::internal::CaptureStderr();
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        listed = page.wait_for(section_with_portraits(2), kPageDeadline);
        std::string choose = kChooseDorune;
        replace_all(choose, "DORUNE", kDorune);
        if (listed) chosen = page.wait_for(choose, 30s);
    });
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(listed.has_value()) << listed.error() << "\n" << said;
    for (const auto& entry : *listed) EXPECT_EQ(entry["width"], 768) << listed->dump();
    EXPECT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_NE(said.find("[companion-install] " + kDorune +
                        ": set aside and installed again (package_version_conflict)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("[companion-install] " + kBorvanis +
                        ": set aside and installed again (COMPANION_INSTALL_POINTER)"),
              std::string::npos)
        << said;
    for (const auto& id : {kDorune, kBorvanis})
        EXPECT_TRUE(fs::exists(fs::symlink_status(store / "set-aside" / id))) << id;
}

// A shipped file that is not the one the build made leaves only its own companion out: the start
// goes on and the other companion is there to be used.
TEST_F(ShippedStoreInApp, AShippedCompanionThatCannotBeInstalledLeavesTheOtherUsable) {
    const fs::path own = fs::path(orvel::shell::plugins::resource_dir().value());
    const fs::path resources = root_ / "resources";
    fs::create_directories(resources / "bundled-companions");
    fs::create_directory_symlink(own / "orvel-sidecar", resources / "orvel-sidecar");
    for (const auto& row : companion_install::shipped_packages())
        fs::copy_file(own / "bundled-companions" / std::string(row.file_name),
                      resources / "bundled-companions" / std::string(row.file_name));
    {
        std::fstream f(resources / "bundled-companions" / "Dorune-0.8.0.orvel-companion",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x5a');
    }

    std::expected<Json, std::string> listed = std::unexpected("not run");
    ::testing::internal::CaptureStderr();
    const int code = run(
        [&](const shell::AppHandle& app) {
            listed = Page(app).wait_for(section_with_portraits(1), kPageDeadline);
        },
        [&](const shell::AppHandle& app) {
            auto services = std::make_shared<orvel::app::Services>();
            services->resource_dir = [resources] { return std::optional(resources); };
            app.manage(std::move(services));
        });
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(listed.has_value()) << listed.error() << "\n" << said;
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["id"], kBorvanis);
    EXPECT_EQ((*listed)[0]["width"], 768);
    EXPECT_NE(said.find("[companion-install] Dorune-0.8.0.orvel-companion: shipped companion "
                        "unavailable (package_version_conflict)"),
              std::string::npos)
        << said;
}

}  // namespace
