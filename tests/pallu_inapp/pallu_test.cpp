// The real application under the virtual display with the stand-in local service: the memory
// timeline opens from the rail and paints its moments by month, snapshotted into $ORVEL_ARTIFACTS.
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

// Opens the timeline from the rail once the shell is there; the one-time questions of a new profile
// (age, the area's introduction) are answered on the way. Null until the moments are painted.
const std::string kTimeline = std::string(R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
const area = document.querySelector('[data-testid="area-pallu"]');
if (!area) {
  document.querySelector('[data-testid="navigation-rail"] button[data-area="pallu"]')?.click();
  return JSON.stringify(null);
}
const cards = [...area.querySelectorAll('[data-testid="pallu-card"]')];
if (cards.length < 3 || document.querySelector('[data-testid="area-intro"]')) return JSON.stringify(null);
)JS") + std::string(kSettle) + R"JS(
return JSON.stringify({
  titles: cards.map((card) => card.querySelector('h3').innerText),
  months: [...area.querySelectorAll('[data-testid="pallu-month"]')].map((m) => m.innerText.trim()),
  links: [...area.querySelectorAll('a[target="_blank"]')].map((a) => a.rel),
  scripts: area.querySelectorAll('script').length,
});
)JS";

class PalluInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-pallu");
        ::setenv("ORVEL_STANDIN_SCENARIO", "", 1);
    }
};

TEST_F(PalluInApp, TheTimelineIsPaintedByMonth) {
    const fs::path png = artifacts() / "pallu-timeline-app.png";
    std::error_code ignored;
    fs::remove(png, ignored);

    std::expected<Json, std::string> timeline = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    const int code = run([&](const orvel::shell::AppHandle& app) {
        Page page(app);
        timeline = page.wait_for(kTimeline, kPageDeadline);
        if (timeline) shot = page.snapshot(png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(timeline.has_value()) << timeline.error();
    EXPECT_EQ((*timeline)["titles"],
              Json::array({"The first walk by the river", "A song for rainy days",
                           "Lumen noticed the new routine"}));
    EXPECT_EQ((*timeline)["months"].size(), 2u) << (*timeline)["months"].dump();
    for (const auto& rel : (*timeline)["links"]) EXPECT_EQ(rel, "noopener noreferrer");
    EXPECT_EQ((*timeline)["scripts"], 0);
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_GT(shot->colours, 2u) << "the timeline snapshot looks blank";
    std::printf("[pallu_inapp] snapshot: %s\n", png.c_str());
}

}  // namespace
