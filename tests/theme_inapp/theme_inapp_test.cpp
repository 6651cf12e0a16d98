// The appearance settings in the real application: hovering every colour theme (its preview) and
// picking each one keeps the application and its page alive and applies the theme. The cross-fade
// between themes must not go through the web engine's view transitions, which bring the page down
// when compositing is off.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../app/real_app.hpp"

namespace {

namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;

// The settings' appearance section with its theme choices, once shown; the page gets a mark that a
// reload (after its web process ended) would lose.
constexpr std::string_view kOpenAppearance = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
window.__themeRunMark ??= 'kept';
if (root.dataset.view !== 'settings') {
  document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
  return JSON.stringify(null);
}
const section = document.querySelector('button[data-section="appearance"]');
if (!section) return JSON.stringify(null);
if (section.getAttribute('aria-current') !== 'true') {
  section.click();
  return JSON.stringify(null);
}
const choices = [...document.querySelectorAll('[data-theme-choice]')].map((e) => e.dataset.themeChoice);
return JSON.stringify(choices.length ? { choices } : null);
)JS";

// Hovers one choice and leaves it again, then picks it; answers once the page has settled on it.
std::string hover_and_pick(const std::string& id) {
    return R"JS(
const id = )JS" +
           Json(id).dump() + R"JS(;
const button = document.querySelector(`[data-theme-choice="${id}"]`);
if (!button) return JSON.stringify({ missing: id });
const settle = async () => {
  for (let i = 0; i < 100; i += 1) {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    if ((document.getAnimations?.() ?? []).length === 0) return;
  }
};
if (!window.__themeStarted) {
  window.__themeStarted = true;
  button.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
  await settle();
  button.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: document.body }));
  await settle();
  button.dispatchEvent(new MouseEvent('mouseover', { bubbles: true, relatedTarget: document.body }));
  button.click();
  await settle();
}
const html = document.documentElement;
const applied = html.dataset.companionTheme ?? html.dataset.theme ?? 'qel';
if (applied !== id || button.getAttribute('aria-checked') !== 'true') return JSON.stringify(null);
window.__themeStarted = false;
return JSON.stringify({ applied, mark: window.__themeRunMark ?? null });
)JS";
}

class ThemeInApp : public RealAppTest {
protected:
    void SetUp() override {
        if (!first_run_in_process()) GTEST_SKIP() << "one application run per process";
        if (std::getenv("DISPLAY") == nullptr)
            FAIL() << "no display: run under xvfb-run (scripts/test.sh)";
        if (!standin_available(STANDIN_DIR))
            FAIL() << "the stand-in local service needs node and its packages (npm ci)";
        prepare("orvel-theme-inapp");
    }
};

TEST_F(ThemeInApp, HoveringAndPickingEveryColourThemeKeepsTheApplicationAlive) {
    std::expected<Json, std::string> section = std::unexpected("not run");
    std::vector<std::pair<std::string, std::expected<Json, std::string>>> picked;
    std::expected<Json, std::string> last = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        section = page.wait_for(std::string(kOpenAppearance), kPageDeadline);
        if (!section) return;
        for (const auto& id : (*section)["choices"]) {
            const std::string theme = id.get<std::string>();
            auto result = page.wait_for(hover_and_pick(theme), 20s);
            if (!result)
                result = std::unexpected(result.error() + "; the page: " + page.describe());
            picked.emplace_back(theme, std::move(result));
        }
        last = page.call(
            "return JSON.stringify({ shell: "
            "!!document.querySelector('[data-testid=\"shell-root\"]'), "
            "mark: window.__themeRunMark ?? null });");
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(section.has_value()) << section.error();
    ASSERT_GE((*section)["choices"].size(), 2u) << section->dump();
    for (const auto& [theme, result] : picked) {
        ASSERT_TRUE(result.has_value()) << theme << ": " << result.error();
        // The page was never reloaded: its web process lived through every cross-fade.
        EXPECT_EQ((*result)["mark"], "kept") << theme << ": " << result->dump();
    }
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ((*last)["shell"], true) << last->dump();
    EXPECT_EQ((*last)["mark"], "kept") << last->dump();
}

}  // namespace
