// The real application with both windows under the virtual display, its embedded front end and the
// stand-in local service with the floating companion switched on. A driver thread reads both pages
// through WebKit's own script and snapshot calls: the companion window shows the persona, a message
// sent from its compact chat lands in the main window's history, and while that turn runs the main
// window can start none of its own.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "../app/private_bus.hpp"
#include "orvel/app/app.hpp"
#include "orvel/shell/gtk.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
constexpr auto kTurnDeadline = 30s;
constexpr auto kCallLimit = 10s;
constexpr auto kPollInterval = 100ms;
constexpr std::string_view kLoopEnded = "the application's event loop has ended";
constexpr const char* kCompanion = "desktop-companion";

using Text = std::expected<std::string, std::string>;

WebKitWebView* view_of(const shell::AppHandle& app, const std::string& label) {
    return static_cast<WebKitWebView*>(shell::gtk::native_web_view(app, label));
}

std::string take_error(GError* error, const char* fallback) {
    std::string message = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return message;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::promise<Text>> promise(static_cast<std::promise<Text>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        promise->set_value(std::unexpected(take_error(error, "the script gave no value")));
        return;
    }
    if (!jsc_value_is_string(value)) {
        g_object_unref(value);
        promise->set_value(std::unexpected(std::string("the script did not answer JSON text")));
        return;
    }
    char* text = jsc_value_to_string(value);
    promise->set_value(std::string(text));
    g_free(text);
    g_object_unref(value);
}

struct ShotRequest {
    fs::path png;
    std::promise<std::expected<void, std::string>> promise;
};

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShotRequest> request(static_cast<ShotRequest*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
        request->promise.set_value(std::unexpected(take_error(error, "no snapshot")));
        return;
    }
    const auto status = cairo_surface_write_to_png(surface, request->png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        request->promise.set_value(std::unexpected("cannot write " + request->png.string()));
    else
        request->promise.set_value({});
}

template <class T>
std::expected<T, std::string> await(std::future<std::expected<T, std::string>>& future,
                                    const char* what) {
    if (future.wait_for(kCallLimit) != std::future_status::ready)
        return std::unexpected(std::string(what) + " gave no answer in time");
    return future.get();
}

// One window's page, seen from the driver thread.
class Page {
public:
    Page(shell::AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

    // Runs `body` as an async function in the page; it answers JSON text.
    std::expected<Json, std::string> call(std::string body) const {
        auto promise = std::make_unique<std::promise<Text>>();
        auto future = promise->get_future();
        auto posted = app_.post([app = app_, label = label_, body = std::move(body),
                                 promise = std::move(promise)]() mutable {
            WebKitWebView* view = view_of(app, label);
            if (view == nullptr) {
                promise->set_value(std::unexpected("there is no web view " + label));
                return;
            }
            webkit_web_view_call_async_javascript_function(
                view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
                nullptr, on_script_done, promise.release());
        });
        if (!posted) return std::unexpected(std::string(kLoopEnded));
        auto text = await(future, "the page script");
        if (!text) return std::unexpected(text.error());
        auto json = Json::parse(*text, nullptr, false);
        if (json.is_discarded()) return std::unexpected("not JSON: " + *text);
        return json;
    }

    // Calls `body` until it answers something other than null, or the deadline passes.
    std::expected<Json, std::string> wait_for(const std::string& body,
                                              std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string last = "nothing yet";
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = call(body);
            if (answer && !answer->is_null()) return answer;
            if (!answer && answer.error() == kLoopEnded) return answer;
            if (!answer) last = answer.error();
            std::this_thread::sleep_for(kPollInterval);
        }
        return std::unexpected(label_ + ": not within " + std::to_string(limit.count()) +
                               " s; last: " + last + "; the page: " + describe());
    }

    std::string describe() const {
        auto seen = call(
            "return JSON.stringify({ url: location.href, text: (document.body?.innerText ?? "
            "'').slice(0, 400), testids: [...document.querySelectorAll('[data-testid]')].map((e) "
            "=> e.dataset.testid) });");
        return seen ? seen->dump() : "(no answer: " + seen.error() + ")";
    }

    std::expected<void, std::string> snapshot(const fs::path& png) const {
        auto request = std::make_unique<ShotRequest>();
        request->png = png;
        auto future = request->promise.get_future();
        auto posted = app_.post([app = app_, label = label_, request = std::move(request)]() mutable {
            WebKitWebView* view = view_of(app, label);
            if (view == nullptr) {
                request->promise.set_value(std::unexpected("there is no web view " + label));
                return;
            }
            webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                                         on_snapshot_done, request.release());
        });
        if (!posted) return std::unexpected(std::string(kLoopEnded));
        return await(future, "the snapshot");
    }

private:
    shell::AppHandle app_;
    std::string label_;
};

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

// The main window tries to take a turn of its own, through its composer and through the lease itself.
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
if (!texts.includes('Hallo aus dem Chibi')) return JSON.stringify(null);
return JSON.stringify({ texts, lease });
)JS";

class AppCompanion : public ::testing::Test {
protected:
    void SetUp() override {
        static bool ran = false;  // GTK and the application id allow one run per process
        if (std::exchange(ran, true)) GTEST_SKIP() << "one application run per process";
        if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") ||
            std::system("command -v node >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
        }
        ASSERT_TRUE(bus_.up()) << "dbus-daemon could not start a session bus";
        root_ = orvel_test::make_temp("orvel-app-companion");
        ASSERT_FALSE(root_.empty());
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::unsetenv("ORVEL_DEV_SERVER");
        ::setenv("ORVEL_WEB_CONSOLE", "1", 1);
        // The user keeps the floating companion on; the reply streams slowly enough to be seen.
        ::setenv("ORVEL_STANDIN_SETTINGS", R"({"desktop_companion_mode":"always"})", 1);
        ::setenv("ORVEL_STANDIN_SCENARIO", "chat-piece-ms=300", 1);
    }

    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_SETTINGS");
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    int run(const std::function<void(const shell::AppHandle&)>& drive) {
        std::thread driver;
        const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
            driver = std::thread([&drive, app] {
                drive(app);
                app.request_exit(0);
            });
        });
        if (driver.joinable()) driver.join();
        return code;
    }

    fs::path artifacts() const {
        const char* dir = std::getenv("ORVEL_ARTIFACTS");
        fs::path path = dir != nullptr && *dir != '\0' ? fs::path(dir) : root_;
        std::error_code ignored;
        fs::create_directories(path, ignored);
        return path;
    }

    orvel_test::PrivateBus bus_;
    fs::path root_;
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
    std::expected<void, std::string> collapsed_shot = std::unexpected("not run");
    std::expected<void, std::string> expanded_shot = std::unexpected("not run");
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
        if (auto window = app.window(kCompanion)) window_visible = window->is_visible().value_or(false);
        collapsed_shot = companion.snapshot(collapsed_png);

        panel = companion.wait_for(std::string(kOpenPanel), 15s);
        if (!panel) return;
        std::this_thread::sleep_for(300ms);  // the window grows to the panel
        expanded_shot = companion.snapshot(expanded_png);

        // The panel folds when the window loses focus (the main window may take it meanwhile):
        // open it again before typing.
        auto sent = companion.wait_for(
            "if (!document.querySelector('[data-testid=\"companion-panel\"]')) {\n"
            "  document.querySelector('[data-testid=\"companion-avatar\"]')?.click();\n"
            "  return JSON.stringify(null);\n"
            "}\n" +
                type_and_send("[data-testid=\"companion-panel\"] textarea", "Hallo aus dem Chibi"),
            10s);
        if (!sent) {
            running = std::unexpected("sending from the companion: " + sent.error());
            return;
        }
        running = main.wait_for(std::string(kCompanionTurnRunning), 10s);
        if (!running) return;
        // The main window's composer is refused while the companion's turn runs.
        (void)main.call(type_and_send("[data-testid=\"presence-chat\"] textarea", "Darf ich auch?"));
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
    EXPECT_FALSE((*refused)["refused"].is_null()) << "the lease let the main window in: " << refused->dump();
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

}  // namespace
