// The real application under the virtual display with the stand-in local service: the Presence chat
// opens on its home view after a long pause (cards loaded), then a reply with Markdown and a
// diagram is rendered in the thread. Both are snapshotted into $ORVEL_ARTIFACTS.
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

// The home view once its greeting and cards have loaded, else null. The one-time questions of a new
// profile (age, the area's introduction) are answered on the way.
const std::string kHome = std::string(R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
const home = document.querySelector('[data-testid="home-view"]');
const tasks = document.querySelector('[data-testid="home-card-tasks"]');
const greeting = document.querySelector('[data-testid="home-greeting"]');
if (!home || !tasks?.innerText.includes('Call the plumber') || !greeting?.innerText.includes('wieder da')) return JSON.stringify(null);
if (!document.querySelector('[data-testid="home-opener"]')) return JSON.stringify(null);
)JS") + std::string(kSettle) +
                          R"JS(
return JSON.stringify({ text: home.innerText });
)JS";

constexpr std::string_view kSendOpener = R"JS(
document.querySelector('[data-testid="home-opener"]').click();
return JSON.stringify(true);
)JS";

// The thread once the reply's heading, table and drawn diagram are there, else null.
const std::string kThread = std::string(R"JS(
const thread = document.querySelector('[data-testid="chat-thread"]');
const reply = thread?.querySelectorAll('[data-testid="chat-message"][data-author="qel"]');
const last = reply?.[reply.length - 1];
if (!last || !last.querySelector('table') || !last.querySelector('[data-testid="diagram"] svg')) return JSON.stringify(null);
const scroller = document.querySelector('[data-testid="thread-scroller"]');
scroller?.scrollTo({ top: scroller.scrollHeight });
)JS") + std::string(kSettle) +
                            R"JS(
return JSON.stringify({
  text: last.innerText,
  headings: [...last.querySelectorAll('h3, h4, h5, h6')].map((h) => h.innerText),
  scripts: last.querySelectorAll('script').length,
});
)JS";

class PresenceViewsInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-presence-views");
        // The last message is a day old, and the companion answers with Markdown.
        ::setenv("ORVEL_STANDIN_SCENARIO",
                 "presence-resting,presence-reply=markdown,chat-piece-ms=5", 1);
    }
};

TEST_F(PresenceViewsInApp, TheHomeViewAndARenderedThreadArePainted) {
    const fs::path home_png = artifacts() / "presence-home-view.png";
    const fs::path thread_png = artifacts() / "presence-thread.png";
    std::error_code ignored;
    fs::remove(home_png, ignored);
    fs::remove(thread_png, ignored);

    std::expected<Json, std::string> home = std::unexpected("not run");
    std::expected<Json, std::string> thread = std::unexpected("not run");
    ShotResult home_shot = std::unexpected("not run");
    ShotResult thread_shot = std::unexpected("not run");
    const int code = run([&](const orvel::shell::AppHandle& app) {
        Page page(app);
        home = page.wait_for(kHome, kPageDeadline);
        if (!home) return;
        home_shot = page.snapshot(home_png);
        if (auto sent = page.call(std::string(kSendOpener)); !sent) {
            thread = std::unexpected("the opener: " + sent.error());
            return;
        }
        thread = page.wait_for(kThread, 30s);
        if (thread) thread_shot = page.snapshot(thread_png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(home.has_value()) << home.error();
    const std::string home_text = (*home)["text"].get<std::string>();
    EXPECT_NE(home_text.find("Schön, dass du wieder da bist."), std::string::npos) << home_text;
    EXPECT_NE(home_text.find("Your day"), std::string::npos) << home_text;
    EXPECT_NE(home_text.find("News"), std::string::npos) << home_text;
    ASSERT_TRUE(home_shot.has_value()) << home_shot.error();
    EXPECT_GT(home_shot->colours, 2u) << "the home view snapshot looks blank";

    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ((*thread)["headings"], Json::array({"Plan für heute"}));
    EXPECT_EQ((*thread)["scripts"], 0);
    ASSERT_TRUE(thread_shot.has_value()) << thread_shot.error();
    EXPECT_GT(thread_shot->colours, 2u) << "the thread snapshot looks blank";
    EXPECT_GT(fs::file_size(thread_png, ignored), 1000u);
    std::printf("[presence_views_inapp] snapshots: %s %s\n", home_png.c_str(), thread_png.c_str());
}

}  // namespace
