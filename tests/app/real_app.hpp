#pragma once
// Driving the real application's pages from a test: scripts run in a window's web view from a
// thread of the test's own (posted onto the event loop), snapshots written as PNG, and a fixture
// that gives every run its own home, data root, XDG folders and session bus. Needs webkit2gtk and
// cairo.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "../prerequisite.hpp"
#include "orvel/app/app.hpp"
#include "orvel/shell/gtk.hpp"
#include "private_bus.hpp"

namespace orvel_test::real_app {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kCallLimit = 10s;
inline constexpr auto kPollInterval = 100ms;
inline constexpr std::string_view kLoopEnded = "the application's event loop has ended";

// Two frames, so that a snapshot holds the last change; bounded, in case frames are held back.
inline constexpr std::string_view kSettle = R"JS(
await Promise.race([
  new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  new Promise((done) => setTimeout(done, 1000)),
]);
)JS";

using Text = std::expected<std::string, std::string>;

struct Shot {
    int width = 0, height = 0;
    std::size_t colours = 0;  // distinct pixel values seen, counted up to 64
};
using ShotResult = std::expected<Shot, std::string>;

namespace detail {

inline std::string take_error(GError* error, const char* fallback) {
    std::string message = error != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return message;
}

inline void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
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

inline void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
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

}  // namespace detail

// One window's page. `call` runs the body of an async function in the page, which must return
// JSON text; `wait_for` repeats it until it answers something other than null.
class Page {
public:
    explicit Page(orvel::shell::AppHandle app, std::string window = "main")
        : app_(std::move(app)), window_(std::move(window)) {}

    std::expected<Json, std::string> call(std::string body) const {
        auto promise = std::make_unique<std::promise<Text>>();
        auto future = promise->get_future();
        auto posted = app_.post([app = app_, window = window_, body = std::move(body),
                                 promise = std::move(promise)]() mutable {
            WebKitWebView* view = web_view(app, window);
            if (view == nullptr) {
                promise->set_value(std::unexpected("there is no web view " + window));
                return;
            }
            webkit_web_view_call_async_javascript_function(
                view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
                nullptr, detail::on_script_done, promise.release());
        });
        if (!posted) return std::unexpected(std::string(kLoopEnded));
        auto text = detail::await(future, "the page script");
        if (!text) return std::unexpected(text.error());
        auto json = Json::parse(*text, nullptr, false);
        if (json.is_discarded()) return std::unexpected("not JSON: " + *text);
        return json;
    }

    std::expected<Json, std::string> wait_for(const std::string& body,
                                              std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string last = "nothing yet";
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = call(body);
            if (answer && !answer->is_null()) return answer;
            if (!answer && answer.error() == kLoopEnded) return answer;
            if (!answer) last = answer.error();
            std::this_thread::sleep_for(kPollInterval);
        }
        return std::unexpected(window_ + ": not within the deadline; last: " + last +
                               "; the page: " + describe());
    }

    // Where the page is, its text and its test ids: enough to see why a wait failed.
    std::string describe() const {
        auto seen = call(
            "return JSON.stringify({ url: location.href, text: (document.body?.innerText ?? "
            "'').slice(0, 600), testids: [...document.querySelectorAll('[data-testid]')].map((e) "
            "=> e.dataset.testid) });");
        return seen ? seen->dump() : "(no answer: " + seen.error() + ")";
    }

    // A transparent window is best taken with WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND.
    ShotResult snapshot(const fs::path& png,
                        WebKitSnapshotOptions options = WEBKIT_SNAPSHOT_OPTIONS_NONE) const {
        auto request = std::make_unique<detail::ShotRequest>();
        request->png = png;
        auto future = request->promise.get_future();
        auto posted = app_.post(
            [app = app_, window = window_, options, request = std::move(request)]() mutable {
                WebKitWebView* view = web_view(app, window);
                if (view == nullptr) {
                    request->promise.set_value(std::unexpected("there is no web view " + window));
                    return;
                }
                webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, options, nullptr,
                                             detail::on_snapshot_done, request.release());
            });
        if (!posted) return std::unexpected(std::string(kLoopEnded));
        return detail::await(future, "the snapshot");
    }

    static WebKitWebView* web_view(const orvel::shell::AppHandle& app, const std::string& window) {
        return static_cast<WebKitWebView*>(orvel::shell::gtk::native_web_view(app, window));
    }

private:
    orvel::shell::AppHandle app_;
    std::string window_;
};

// True when the stand-in local service can run (node and its packages).
inline bool standin_available(const fs::path& standin_dir) {
    return orvel_test::standin_runs(standin_dir);
}

// A fresh user for each test: home, data root and XDG folders below one temporary folder, a session
// bus of the test's own, the page console on stderr. Subclasses set scenario variables in SetUp.
class RealAppTest : public ::testing::Test {
protected:
    void SetUp() override { prepare("orvel-real-app"); }

    void prepare(const std::string& prefix) {
        ASSERT_TRUE(bus_.up()) << "dbus-daemon could not start a session bus";
        root_ = orvel_test::make_temp(prefix);
        ASSERT_FALSE(root_.empty());
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::unsetenv("ORVEL_DEV_SERVER");
        ::setenv("ORVEL_WEB_CONSOLE", "1", 1);
    }

    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        ::unsetenv("ORVEL_STANDIN_SETTINGS");
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // GTK and the application id allow one application run per process: true for the first test
    // that asks, so a binary with several tests run in one process skips the later ones.
    static bool first_run_in_process() {
        static bool ran = false;
        return !std::exchange(ran, true);
    }

    // Runs the application until `drive`, on a thread of its own, returns; answers the exit code.
    // `on_start` runs first on the event loop, where state can be put in place before the pages
    // load.
    static int run(const std::function<void(const orvel::shell::AppHandle&)>& drive,
                   const std::function<void(const orvel::shell::AppHandle&)>& on_start = {}) {
        std::thread driver;
        const int code = orvel::app::run_application([&](const orvel::shell::AppHandle& app) {
            if (on_start) on_start(app);
            driver = std::thread([&drive, app] {
                drive(app);
                app.request_exit(0);
            });
        });
        if (driver.joinable()) driver.join();
        return code;
    }

    // Where snapshots go: $ORVEL_ARTIFACTS, else the test's own folder.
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

}  // namespace orvel_test::real_app
