// The real application under the virtual display with the stand-in local service: the Presence chat
// opens on its home view after a long pause (cards loaded), then a reply with Markdown and a diagram
// is rendered in the thread. Both are snapshotted into $ORVEL_ARTIFACTS.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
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
constexpr auto kCallLimit = 10s;
constexpr auto kPollInterval = 100ms;
constexpr std::string_view kLoopEnded = "the application's event loop has ended";

using Text = std::expected<std::string, std::string>;

struct Shot {
    int width = 0, height = 0;
    std::size_t colours = 0;
};
using ShotResult = std::expected<Shot, std::string>;

WebKitWebView* main_view(const shell::AppHandle& app) {
    return static_cast<WebKitWebView*>(shell::gtk::native_web_view(app, "main"));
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
    std::promise<ShotResult> promise;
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
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(surface,
                                                                             cairo_surface_destroy);
    if (cairo_surface_write_to_png(surface, request->png.c_str()) != CAIRO_STATUS_SUCCESS) {
        request->promise.set_value(std::unexpected("cannot write " + request->png.string()));
        return;
    }
    Shot shot;
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
        cairo_surface_flush(surface);
        shot.width = cairo_image_surface_get_width(surface);
        shot.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        std::set<std::uint32_t> seen;
        for (int y = 0; y < shot.height && seen.size() < 64; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
            for (int x = 0; x < shot.width && seen.size() < 64; ++x) seen.insert(row[x]);
        }
        shot.colours = seen.size();
    }
    request->promise.set_value(shot);
}

template <class T>
std::expected<T, std::string> await(std::future<std::expected<T, std::string>>& future,
                                    const char* what) {
    if (future.wait_for(kCallLimit) != std::future_status::ready)
        return std::unexpected(std::string(what) + " gave no answer in time");
    return future.get();
}

class Page {
public:
    explicit Page(shell::AppHandle app) : app_(std::move(app)) {}

    std::expected<Json, std::string> call(std::string body) const {
        auto promise = std::make_unique<std::promise<Text>>();
        auto future = promise->get_future();
        auto posted =
            app_.post([app = app_, body = std::move(body), promise = std::move(promise)]() mutable {
                WebKitWebView* view = main_view(app);
                if (view == nullptr) {
                    promise->set_value(std::unexpected(std::string("there is no main web view")));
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
        auto seen = call("return JSON.stringify((document.body?.innerText ?? '').slice(0, 600));");
        return std::unexpected("not within the deadline; last: " + last +
                               "; the page: " + (seen ? seen->dump() : seen.error()));
    }

    ShotResult snapshot(const fs::path& png) const {
        auto request = std::make_unique<ShotRequest>();
        request->png = png;
        auto future = request->promise.get_future();
        auto posted = app_.post([app = app_, request = std::move(request)]() mutable {
            WebKitWebView* view = main_view(app);
            if (view == nullptr) {
                request->promise.set_value(
                    std::unexpected(std::string("there is no main web view")));
                return;
            }
            webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot_done,
                                         request.release());
        });
        if (!posted) return std::unexpected(std::string(kLoopEnded));
        return await(future, "the snapshot");
    }

private:
    shell::AppHandle app_;
};

// Two frames, so that a snapshot holds the last change; bounded, in case frames are held back.
constexpr std::string_view kSettle = R"JS(
await Promise.race([
  new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  new Promise((done) => setTimeout(done, 1000)),
]);
)JS";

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
)JS") + std::string(kSettle) + R"JS(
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
)JS") + std::string(kSettle) + R"JS(
return JSON.stringify({
  text: last.innerText,
  headings: [...last.querySelectorAll('h3, h4, h5, h6')].map((h) => h.innerText),
  scripts: last.querySelectorAll('script').length,
});
)JS";

class PresenceViewsInApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") ||
            std::system("command -v node >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
        }
        ASSERT_TRUE(bus_.up()) << "dbus-daemon could not start a session bus";
        root_ = orvel_test::make_temp("orvel-presence-views");
        ASSERT_FALSE(root_.empty());
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::unsetenv("ORVEL_DEV_SERVER");
        ::setenv("ORVEL_WEB_CONSOLE", "1", 1);
        // The last message is five hours old, and the companion answers with Markdown.
        ::setenv("ORVEL_STANDIN_SCENARIO", "presence-resting,presence-reply=markdown,chat-piece-ms=5", 1);
    }

    void TearDown() override {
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
    const int code = run([&](const shell::AppHandle& app) {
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
