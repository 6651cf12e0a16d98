// The real application under the virtual display with the stand-in local service listing the
// companion stores: the user opens the settings page's companion section, imports a package that
// the builder tool made (the file panel answers with it), sees its preview, confirms it, finds the
// new companion in the list with its portrait drawn through the companion scheme, and switches to
// it. The section and the preview are snapshotted into $ORVEL_ARTIFACTS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../app/companion_package.hpp"
#include "../app/real_app.hpp"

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
    return "const scope = document.querySelector('" + scope + "');\n"
           "const button = [...(scope?.querySelectorAll('button') ?? [])].find((b) => b.innerText.trim() === '" +
           text + "' && !b.disabled);\n"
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
        if (!standin_available(STANDIN_DIR))
            GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
        // A release build signs with the publisher's key, which tests do not get.
        if (!fs::exists(SHIPPED_KEY_FILE)) GTEST_SKIP() << "no build-tree signing key";
        prepare("orvel-companion-import");
        ::setenv("ORVEL_STANDIN_SCENARIO", "catalogue=store", 1);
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
        if (auto pressed = page.wait_for(click("[data-testid=\"companion-section\"]", "Import Companion…"), 10s); !pressed) {
            preview = std::unexpected("the import button: " + pressed.error());
            return;
        }
        preview = page.wait_for(kPreview, kInstallDeadline);
        if (!preview) return;
        preview_shot = page.snapshot(preview_png);
        if (auto pressed = page.wait_for(click("[data-testid=\"companion-preview\"]", "Import"), 10s); !pressed) {
            installed = std::unexpected("the confirm button: " + pressed.error());
            return;
        }
        installed = page.wait_for(with_id(kInstalled), kInstallDeadline);
        if (!installed || installed->contains("error")) return;
        if (auto pressed = page.wait_for(click("[data-testid=\"companion-import-success\"]", "Switch now"), 10s); !pressed) {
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
    EXPECT_NE((*installed)["success"].get<std::string>().find("Maelis was imported."), std::string::npos)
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

}  // namespace
