// The real application under the virtual display with the stand-in local service: a debate goes
// from its topic to the verdict with bubbles streamed over the event socket, then a research run
// whose first events come before its start answer ends in its report. Both are snapshotted into
// $ORVEL_ARTIFACTS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../app/real_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;

// Shared by both scripts: the one-time questions, a controlled field's value, and opening an area
// from the rail's menus (they open on a primary pointer press).
constexpr std::string_view kHelpers = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
const fill = (field, text) => {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;
  setter.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
};
const openArea = (id) => {
  const entry = document.querySelector(`[role="menuitem"][data-area="${id}"]`);
  if (entry) return entry.click();
  const rail = document.querySelector('[data-testid="navigation-rail"]');
  for (const more of rail?.querySelectorAll('button[aria-haspopup="menu"]') ?? []) {
    if (more.getAttribute('aria-expanded') === 'true') continue;
    more.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
    return;
  }
};
)JS";

// Each call takes the next step; null until the verdict stands.
const std::string kDebate = std::string(kHelpers) + R"JS(
const area = document.querySelector('[data-testid="area-harrowel"]');
if (!area) return openArea('harrowel'), JSON.stringify(null);
const grouped = area.querySelector('[data-testid="harrowel-grouped"]');
if (grouped?.querySelector('[data-final]')) {
)JS" + std::string(kSettle) +
                            R"JS(
  return JSON.stringify({
    verdict: grouped.querySelector('[data-final]').innerText,
    bubbles: area.querySelectorAll('[data-testid="harrowel-bubble"]').length,
    status: area.querySelector('[data-testid="harrowel-status"]')?.innerText ?? '',
  });
}
const topic = area.querySelector('#harrowel-topic');
if (topic) {
  if (!topic.value) fill(topic, 'Cities or villages?');
  else {
    const generate = area.querySelector('[data-testid="harrowel-generate"]');
    if (generate && !generate.disabled) generate.click();
  }
  return JSON.stringify(null);
}
const convene = area.querySelector('[data-testid="harrowel-convene"]');
if (convene && !convene.disabled) convene.click();
return JSON.stringify(null);
)JS";

// Each call takes the next step; null until the finished report is shown.
const std::string kResearch = std::string(kHelpers) + R"JS(
const area = document.querySelector('[data-testid="area-seskar"]');
if (!area) return openArea('seskar'), JSON.stringify(null);
const report = area.querySelector('[data-testid="seskar-report"]');
// The recorded cost is read again once the run completes; wait for it beside the estimate.
const costShown = area.querySelector('[data-testid="cost-display"]')?.innerText.includes('%');
if (report && area.querySelector('[data-testid="seskar-badge"]') && costShown) {
)JS" + std::string(kSettle) + R"JS(
  return JSON.stringify({
    subQuestions: area.querySelectorAll('[data-testid="seskar-subquestions"] li').length,
    sources: [...area.querySelectorAll('[data-testid="seskar-source"]')].map((s) => s.querySelector('a')?.rel ?? 'text'),
    unsafe: report.querySelectorAll('img, script, a').length,
    cost: area.querySelector('[data-testid="cost-display"]')?.innerText ?? '',
  });
}
const question = area.querySelector('#seskar-question');
const primary = [...area.querySelectorAll('[data-testid="area-header"] button')].find((b) => !b.getAttribute('aria-label') && b.innerText.trim());
if (question) {
  if (!question.value) fill(question, 'Do heat pumps work in old houses?');
  else if (primary && !primary.disabled) primary.click();
} else if (!area.querySelector('[data-testid="seskar-run"]') && primary && !primary.disabled) {
  primary.click();
}
return JSON.stringify(null);
)JS";

class DeepWorkInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-deep-work");
        ::setenv("ORVEL_STANDIN_SCENARIO",
                 "harrowel-step-ms=20,seskar-step-ms=20,seskar-early-events", 1);
    }
};

TEST_F(DeepWorkInApp, ADebateReachesItsVerdictAndAResearchRunItsReport) {
    const fs::path debate_png = artifacts() / "harrowel-debate-app.png";
    const fs::path report_png = artifacts() / "seskar-report-app.png";
    std::error_code ignored;
    fs::remove(debate_png, ignored);
    fs::remove(report_png, ignored);

    std::expected<Json, std::string> debate = std::unexpected("not run");
    std::expected<Json, std::string> research = std::unexpected("not run");
    ShotResult debate_shot = std::unexpected("not run");
    ShotResult report_shot = std::unexpected("not run");
    const int code = run([&](const orvel::shell::AppHandle& app) {
        Page page(app);
        debate = page.wait_for(kDebate, kPageDeadline);
        if (!debate) return;
        debate_shot = page.snapshot(debate_png);
        research = page.wait_for(kResearch, kPageDeadline);
        if (research) report_shot = page.snapshot(report_png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(debate.has_value()) << debate.error();
    EXPECT_NE((*debate)["verdict"].get<std::string>().find("carries the day"), std::string::npos)
        << debate->dump();
    // Only the verdict is shown; the rounds before it stay folded in the history.
    EXPECT_EQ((*debate)["bubbles"], 1) << debate->dump();
    EXPECT_FALSE((*debate)["status"].get<std::string>().empty());

    ASSERT_TRUE(research.has_value()) << research.error();
    // The plan came before the start answer and is still there.
    EXPECT_EQ((*research)["subQuestions"], 2) << research->dump();
    EXPECT_EQ((*research)["sources"],
              Json::array({"noopener noreferrer", "text", "noopener noreferrer", "text"}));
    EXPECT_EQ((*research)["unsafe"], 0);
    EXPECT_NE((*research)["cost"].get<std::string>().find("+30"), std::string::npos)
        << research->dump();

    for (const auto* shot : {&debate_shot, &report_shot}) {
        ASSERT_TRUE(shot->has_value()) << shot->error();
        EXPECT_GT((*shot)->colours, 2u) << "the snapshot looks blank";
    }
    std::printf("[deep_work_inapp] snapshots: %s %s\n", debate_png.c_str(), report_png.c_str());
}

}  // namespace
