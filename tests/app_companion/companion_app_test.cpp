// The real application with both windows under the virtual display, its embedded front end and the
// stand-in local service with the floating companion switched on. A driver thread reads both pages
// through WebKit's own script and snapshot calls: the companion window shows the persona, a message
// sent from its compact chat lands in the main window's history, and while that turn runs the main
// window can start none of its own. When the user switches the interface language in the main
// window's settings, the tray relabels itself and only the companion window hears of the new
// language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../app/real_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
constexpr auto kTurnDeadline = 30s;
constexpr const char* kCompanion = "desktop-companion";

// Sets a React-controlled text area the way typing does, then presses Enter in it.
std::string type_and_send(const std::string& selector, const std::string& text) {
    return "const box = document.querySelector(" + Json(selector).dump() +
           ");\n"
           "if (!box || box.disabled) return JSON.stringify(null);\n"
           "const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "
           "'value').set;\n"
           "setValue.call(box, " +
           Json(text).dump() +
           ");\n"
           "box.dispatchEvent(new Event('input', { bubbles: true }));\n"
           "await new Promise((done) => setTimeout(done, 50));\n"
           "box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));\n"
           "return JSON.stringify({ sent: true });";
}

// The main window's chat once its history is shown.
constexpr std::string_view kMainChatReady = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const chat = document.querySelector('[data-testid="presence-chat"]');
if (!chat || !chat.querySelector('[data-testid="chat-message"]')) return JSON.stringify(null);
return JSON.stringify({ ready: true });
)JS";

// The companion window's surface with its avatar, once painted.
constexpr std::string_view kSurfaceShown = R"JS(
const surface = document.querySelector('[data-testid="desktop-companion-surface"]');
const avatar = surface?.querySelector('[data-testid="companion-avatar"]');
if (!avatar) return JSON.stringify(null);
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return JSON.stringify({ companion: surface.dataset.companion, avatar: avatar.getAttribute('aria-label') });
)JS";

// Opens the panel and waits until its compact chat can take a message.
constexpr std::string_view kOpenPanel = R"JS(
const panel = document.querySelector('[data-testid="companion-panel"]');
if (!panel) { document.querySelector('[data-testid="companion-avatar"]')?.click(); return JSON.stringify(null); }
const box = panel.querySelector('textarea');
if (!box || box.disabled) return JSON.stringify(null);
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return JSON.stringify({ title: panel.getAttribute('aria-label'), text: panel.innerText });
)JS";

// The companion's turn while it runs: the lease as the main page reads it.
constexpr std::string_view kCompanionTurnRunning = R"JS(
const lease = await window.__ORVEL__.invoke('presence_turn_status');
if (lease.state !== 'active') return JSON.stringify(null);
return JSON.stringify(lease);
)JS";

// The main window tries to take a turn of its own, through its composer and through the lease
// itself.
constexpr std::string_view kMainTriesToTalk = R"JS(
const status = document.querySelector('[data-testid="chat-status"]');
if (!status) return JSON.stringify(null);
let refused = null;
try {
  await window.__ORVEL__.invoke('presence_turn_acquire', { turnId: crypto.randomUUID(), baseRevision: 0 });
} catch (error) {
  refused = typeof error === 'string' ? error : String(error?.message ?? error);
}
const lease = await window.__ORVEL__.invoke('presence_turn_status');
return JSON.stringify({ status: status.innerText, refused, lease });
)JS";

constexpr std::string_view kMainComposer = R"JS(
const box = document.querySelector('[data-testid="presence-chat"] textarea');
return JSON.stringify({ value: box?.value ?? null, messages: document.querySelectorAll('[data-testid="chat-message"]').length });
)JS";

// The finished turn in the main window: its history shows the message sent from the companion.
constexpr std::string_view kMainShowsTurn = R"JS(
const lease = await window.__ORVEL__.invoke('presence_turn_status');
if (lease.state === 'active') return JSON.stringify(null);
const texts = [...document.querySelectorAll('[data-testid="chat-message"] [data-testid="message-text"]')].map((e) => e.innerText);
// The reply follows once the main window has read the history the finished turn wrote.
const sent = texts.lastIndexOf('Hallo aus dem Chibi');
if (sent < 0 || sent === texts.length - 1) return JSON.stringify(null);
return JSON.stringify({ texts, lease });
)JS";

// Both pages note every locale event they receive, from now on.
constexpr std::string_view kRecordLocaleEvents = R"JS(
window.__localeEvents = [];
await window.__ORVEL__.listen('orvel://ui-locale-changed', (event) => window.__localeEvents.push(event.payload));
return JSON.stringify(true);
)JS";

// The user opens the settings in the main window and picks German as the interface language.
constexpr std::string_view kChooseGerman = R"JS(
document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
document.querySelector('[data-testid="settings-page"] button[data-section="language"]')?.click();
const select = document.querySelector('[data-testid="settings-section-language"] select');
if (!select || select.disabled) return JSON.stringify(null);
const setValue = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
setValue.call(select, 'de');
select.dispatchEvent(new Event('change', { bubbles: true }));
return JSON.stringify(true);
)JS";

// The main page once it shows German.
constexpr std::string_view kMainInGerman = R"JS(
if (document.documentElement.lang !== 'de') return JSON.stringify(null);
if (!document.querySelector('[data-testid="settings-page"]')?.innerText.includes('Einstellungen')) return JSON.stringify(null);
return JSON.stringify({ events: window.__localeEvents });
)JS";

// The companion surface once its avatar speaks German.
constexpr std::string_view kSurfaceInGerman = R"JS(
const avatar = document.querySelector('[data-testid="desktop-companion-surface"] [data-testid="companion-avatar"]');
const label = avatar?.getAttribute('aria-label') ?? '';
if (!label.includes('Begleiterdetails')) return JSON.stringify(null);
return JSON.stringify({ avatar: label, lang: document.documentElement.lang, events: window.__localeEvents });
)JS";

class AppCompanion : public RealAppTest {
protected:
    void SetUp() override {
        if (!first_run_in_process()) GTEST_SKIP() << "one application run per process";
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-app-companion");
        // The user keeps the floating companion on; the reply streams slowly enough to be seen.
        ::setenv("ORVEL_STANDIN_SETTINGS", R"({"desktop_companion_mode":"always"})", 1);
        ::setenv("ORVEL_STANDIN_SCENARIO", "chat-piece-ms=300", 1);
    }
};

TEST_F(AppCompanion, BothWindowsShareOneConversationThroughTheLease) {
    const fs::path collapsed_png = artifacts() / "app-companion-collapsed.png";
    const fs::path expanded_png = artifacts() / "app-companion-expanded.png";
    std::expected<Json, std::string> surface = std::unexpected("not run");
    std::expected<Json, std::string> panel = std::unexpected("not run");
    std::expected<Json, std::string> running = std::unexpected("not run");
    std::expected<Json, std::string> refused = std::unexpected("not run");
    std::expected<Json, std::string> kept = std::unexpected("not run");
    std::expected<Json, std::string> shown = std::unexpected("not run");
    ShotResult collapsed_shot = std::unexpected("not run");
    ShotResult expanded_shot = std::unexpected("not run");
    bool window_visible = false;

    const int code = run([&](const shell::AppHandle& app) {
        Page main(app, "main");
        Page companion(app, kCompanion);
        if (auto ready = main.wait_for(std::string(kMainChatReady), kPageDeadline); !ready) {
            surface = std::unexpected("the main chat: " + ready.error());
            return;
        }
        surface = companion.wait_for(std::string(kSurfaceShown), kPageDeadline);
        if (!surface) return;
        if (auto window = app.window(kCompanion))
            window_visible = window->is_visible().value_or(false);
        collapsed_shot =
            companion.snapshot(collapsed_png, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND);

        panel = companion.wait_for(std::string(kOpenPanel), 15s);
        if (!panel) return;
        std::this_thread::sleep_for(300ms);  // the window grows to the panel
        expanded_shot =
            companion.snapshot(expanded_png, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND);

        // The panel folds when the window loses focus (the main window may take it meanwhile):
        // open it again before typing.
        // On a loaded machine the Enter can come before the typed text reached the draft; the
        // message counts as sent once the companion's turn holds the lease, else it is typed again.
        auto sent = companion.wait_for(
            "const before = await window.__ORVEL__.invoke('presence_turn_status');\n"
            "if (before.state !== 'idle') return JSON.stringify({ sent: true });\n"
            "if (!document.querySelector('[data-testid=\"companion-panel\"]')) {\n"
            "  document.querySelector('[data-testid=\"companion-avatar\"]')?.click();\n"
            "  return JSON.stringify(null);\n"
            "}\n"
            "const typed = await (async () => {\n" +
                type_and_send("[data-testid=\"companion-panel\"] textarea", "Hallo aus dem Chibi") +
                "\n})();\n"
                "if (JSON.parse(typed) === null) return JSON.stringify(null);\n"
                "for (let i = 0; i < 30; i += 1) {\n"
                "  const lease = await window.__ORVEL__.invoke('presence_turn_status');\n"
                "  if (lease.state !== 'idle') return JSON.stringify({ sent: true });\n"
                "  await new Promise((done) => setTimeout(done, 100));\n"
                "}\n"
                "return JSON.stringify(null);",
            20s);
        if (!sent) {
            running = std::unexpected("sending from the companion: " + sent.error());
            return;
        }
        running = main.wait_for(std::string(kCompanionTurnRunning), 10s);
        if (!running) return;
        // The main window's composer is refused while the companion's turn runs.
        (void)main.call(
            type_and_send("[data-testid=\"presence-chat\"] textarea", "Darf ich auch?"));
        refused = main.wait_for(std::string(kMainTriesToTalk), 10s);
        kept = main.call(std::string(kMainComposer));
        shown = main.wait_for(std::string(kMainShowsTurn), kTurnDeadline);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(surface.has_value()) << surface.error();
    EXPECT_EQ((*surface)["companion"], "lumen") << surface->dump();
    EXPECT_EQ((*surface)["avatar"].get<std::string>().rfind("Lumen, ", 0), 0u) << surface->dump();
    EXPECT_TRUE(window_visible) << "the companion window is shown";
    EXPECT_TRUE(collapsed_shot.has_value()) << collapsed_shot.error();

    ASSERT_TRUE(panel.has_value()) << panel.error();
    EXPECT_EQ((*panel)["title"], "Lumen: Companion details");
    EXPECT_TRUE(expanded_shot.has_value()) << expanded_shot.error();

    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_EQ((*running)["owner"], "desktop-companion") << running->dump();

    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_FALSE((*refused)["refused"].is_null())
        << "the lease let the main window in: " << refused->dump();
    EXPECT_EQ((*refused)["lease"]["owner"], "desktop-companion") << refused->dump();
    EXPECT_NE((*refused)["status"].get<std::string>().find("desktop Chibi"), std::string::npos)
        << refused->dump();
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ((*kept)["value"], "Darf ich auch?") << "the main window's text stays unsent";

    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ((*shown)["lease"]["state"], "completed") << shown->dump();
    EXPECT_EQ((*shown)["lease"]["owner"], "desktop-companion") << shown->dump();
    const auto& texts = (*shown)["texts"];
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "Hallo aus dem Chibi") << shown->dump();
    EXPECT_NE(texts.back().get<std::string>().find("Hallo aus dem Chibi"), std::string::npos)
        << shown->dump();
    std::printf("[app_companion] snapshots: %s %s\n", collapsed_png.c_str(), expanded_png.c_str());
}

TEST_F(AppCompanion, TheTrayAndTheCompanionFollowTheInterfaceLanguage) {
    std::expected<Json, std::string> before = std::unexpected("not run");
    std::expected<Json, std::string> main_page = std::unexpected("not run");
    std::expected<Json, std::string> surface = std::unexpected("not run");
    std::vector<std::string> tray_before, tray_after;
    const auto tray_texts = [](const shell::AppHandle& app) {
        std::vector<std::string> texts;
        if (auto menu = app.state<orvel::app::OrvelTrayMenu>()) {
            for (const auto* item :
                 {&menu->show, &menu->rec_start, &menu->rec_stop, &menu->desktop_mode_off,
                  &menu->desktop_mode_when_hidden, &menu->desktop_mode_always, &menu->quit})
                texts.push_back(item->text());
        }
        return texts;
    };

    const int code = run([&](const shell::AppHandle& app) {
        Page main(app, "main");
        Page companion(app, kCompanion);
        if (auto ready = main.wait_for(std::string(kMainChatReady), kPageDeadline); !ready) {
            before = std::unexpected("the main chat: " + ready.error());
            return;
        }
        before = companion.wait_for(std::string(kSurfaceShown), kPageDeadline);
        if (!before) return;
        for (Page* page : {&main, &companion}) {
            if (auto listening = page->call(std::string(kRecordLocaleEvents)); !listening) {
                main_page = std::unexpected("listening: " + listening.error());
                return;
            }
        }
        tray_before = tray_texts(app);
        if (auto chosen = main.wait_for(std::string(kChooseGerman), 15s); !chosen) {
            main_page = std::unexpected("choosing German: " + chosen.error());
            return;
        }
        main_page = main.wait_for(std::string(kMainInGerman), 15s);
        surface = companion.wait_for(std::string(kSurfaceInGerman), 15s);
        tray_after = tray_texts(app);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_NE((*before)["avatar"].get<std::string>().find("Open Companion details"),
              std::string::npos)
        << before->dump();
    EXPECT_EQ(tray_before,
              (std::vector<std::string>{"Show Orvel", "Start recording", "Stop recording",
                                        "Desktop Companion: Off",
                                        "Desktop Companion: When main window is hidden",
                                        "Desktop Companion: Always visible", "Quit"}));

    ASSERT_TRUE(main_page.has_value()) << main_page.error();
    EXPECT_EQ((*main_page)["events"], Json::array()) << "the main window gets no locale event";

    ASSERT_TRUE(surface.has_value()) << surface.error();
    EXPECT_EQ((*surface)["events"], Json::array({"de"})) << surface->dump();
    EXPECT_EQ((*surface)["lang"], "de") << surface->dump();
    EXPECT_EQ(tray_after, (std::vector<std::string>{"Orvel zeigen", "Aufnahme starten",
                                                    "Aufnahme stoppen", "Desktop-Chibi: Aus",
                                                    "Desktop-Chibi: Wenn Hauptfenster verborgen",
                                                    "Desktop-Chibi: Immer sichtbar", "Beenden"}));
}

}  // namespace
