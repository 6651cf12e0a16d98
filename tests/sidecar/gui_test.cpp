// The supervisor in the real GTK shell under the virtual display, with the stand-in local service
// (or the scripted one where the stand-in's packages are missing): the hidden main window is shown,
// its page finds port, token and generation in its globals and through orvel_sidecar_info, and a
// service that is killed becomes a failed generation the page sees.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "orvel/shell/gtk.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using shell::Json;

constexpr guint kTimeoutSeconds = 40;

constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
(async () => {
  const native = window.__ORVEL__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  while (!window.__QEL_SIDECAR__) await sleep(20);
  const published = {
    sidecar: window.__QEL_SIDECAR__,
    generation: window.__QEL_SIDECAR_GENERATION__,
    failedFlag: window.__QEL_SIDECAR_FAILED__ ?? null,
    info: await native.invoke('orvel_sidecar_info'),
  };
  await native.invoke('test_kill_service', published);
  while (!window.__QEL_SIDECAR_FAILED__) await sleep(20);
  const failed = {
    sidecar: window.__QEL_SIDECAR__ ?? null,
    generation: window.__QEL_SIDECAR_GENERATION__,
    failedFlag: window.__QEL_SIDECAR_FAILED__,
    info: await native.invoke('orvel_sidecar_info'),
  };
  await native.invoke('test_report', { published, failed });
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)";

// Shared between the shell's callbacks and the test body; the callbacks below take the mutex for
// report, started and visible_at_publication.
struct Observed {
    std::mutex mutex;
    std::optional<Json> report;
    bool visible_at_publication = false;
    bool started = false;
    bool timed_out = false;
};

// Gives an empty path on failure, which the test asserts against. mkdtemp writes the unique suffix
// over the X characters in place, so the pattern has to be a mutable string.
fs::path make_temp(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// The resource folder with the stand-in linked as the service; the scripted service otherwise.
fs::path prepare_resources(const fs::path& root) {
    fs::create_directories(root / "res" / "orvel-sidecar");
    fs::create_directories(root / "data" / "bundled-companions");
    auto service = root / "res" / "orvel-sidecar" / "orvel-sidecar";
    fs::path standin = fs::path(STANDIN_DIR);
    if (fs::exists(standin / "node_modules" / "ws") &&
        std::system("command -v node >/dev/null 2>&1") == 0) {
        fs::create_symlink(standin / "orvel-sidecar", service);
    } else {
        // The scripted service looks for its scenario beside the path it was started as, so the
        // file goes next to the link and not next to the real binary. In the scenario, listen
        // comes first because serve uses its socket and {port} its number, and READY is printed
        // last, once the service can answer.
        fs::create_symlink(FAKE_SIDECAR, service);
        std::ofstream(root / "res" / "orvel-sidecar" / "scenario")
            << "listen\nserve user gui-token\nout QEL_SIDECAR_PORT={port}\n"
               "out QEL_SIDECAR_TOKEN=gui-token\nout QEL_SIDECAR_READY\n";
    }
    return root / "res";
}

TEST(SidecarGtk, MainWindowIsShownWithTheConnectionAndLearnsOfAFailure) {
    const fs::path root = make_temp("orvel-sidecar-gui");
    ASSERT_FALSE(root.empty());
    const fs::path resources = prepare_resources(root);

    Observed seen;
    auto neighbours = std::make_shared<orvel::SidecarNeighbours>();
    neighbours->resource_dir = [resources] { return resources; };
    neighbours->companion_dirs = [root] {
        return orvel::CompanionDirs{root / "data", root / "data" / "bundled-companions"};
    };

    shell::Builder builder;
    builder.manage(std::make_shared<orvel::SidecarState>());
    builder.manage(neighbours);
    // The application starts the service from its setup hook; here the start waits for the page,
    // so that the publication lands in the loaded document (the front end otherwise learns the
    // connection by asking orvel_sidecar_info).
    auto handle = std::make_shared<std::optional<shell::AppHandle>>();
    builder.on_page_load([&seen, handle](shell::Window& window, const shell::PageLoad& load) {
        if (window.label() != "main" || load.phase != shell::PageLoad::Phase::Finished) return;
        {
            // A second page load must not start a second service, so the flag is tested and set
            // under one lock. The lock is released before spawn_sidecar runs. If the handle is
            // still empty, started stays false and a later load can do the start.
            std::lock_guard lock(seen.mutex);
            if (seen.started || !*handle) return;
            seen.started = true;
        }
        auto g = orvel::spawn_sidecar(**handle);
        if (!g) ADD_FAILURE() << g.error();
    });
    builder.invoke_handler([&seen](shell::Invocation& call) {
        if (call.command == "orvel_sidecar_info") {
            auto info = orvel::orvel_sidecar_info(call.app, call.caller.window_label);
            if (info) {
                call.responder.resolve(Json::parse(info->to_json().dump()));
            } else {
                call.responder.reject(info.error());
            }
        } else if (call.command == "test_kill_service") {
            // The page sends this command after it has seen the globals, so visibility is sampled
            // after publication and before the kill. A failed query counts as not visible.
            auto main = call.app.window("main");
            {
                std::lock_guard lock(seen.mutex);
                seen.visible_at_publication = main && main->is_visible().value_or(false);
            }
            auto state = call.app.state<orvel::SidecarState>();
            {
                // The lock keeps the child from being swapped out between the check and the kill.
                // The process is killed directly, not through kill_sidecar, because the test wants
                // its end to be taken for a failure rather than a requested stop.
                std::lock_guard lock(state->child_lock);
                if (state->child) (void)state->child->child.kill();
            }
            call.responder.resolve(nullptr);
        } else if (call.command == "test_report") {
            {
                std::lock_guard lock(seen.mutex);
                seen.report = call.payload.json;
            }
            call.responder.resolve(nullptr);
            // The exit is requested from a separate task after 50 ms, which gives the reply just
            // resolved time to reach the page and lets this handler return first.
            call.app.spawn_task([app = call.app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                app.request_exit(0);
            });
        } else {
            // False tells the shell that the command was not handled here.
            return false;
        }
        return true;
    });

    shell::Config config;
    config.identifier = "app.orvel.sidecartest";
    config.single_instance = false;
    // Web data goes under the temporary root, so it is removed with the rest at the end.
    config.data_directory = root / "web";
    config.windows.push_back(
        shell::WindowConfig{.label = "main", .url = "index.html", .title = "Orvel"});
    config.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/index.html") return std::nullopt;
        return shell::Asset{{reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()},
                            "text/html; charset=utf-8"};
    };

    auto app = shell::gtk::App::build(std::move(builder), std::move(config));
    ASSERT_TRUE(app.has_value()) << "no display? " << app.error().message;
    *handle = app->handle();
    // Passed to the timer as a raw pointer; it lives in the test's frame, which stays in place
    // while run() is executing.
    struct Watchdog {
        shell::AppHandle app;
        Observed* seen;
    } watchdog{app->handle(), &seen};
    g_timeout_add_seconds(
        kTimeoutSeconds,
        +[](gpointer data) -> gboolean {
            auto* dog = static_cast<Watchdog*>(data);
            dog->seen->timed_out = true;
            dog->app.request_exit(3);
            return G_SOURCE_REMOVE;
        },
        &watchdog);
    const int code = app->run([](shell::AppHandle& running, const shell::RunEvent& event) {
        // Runs on the normal exit and on the watchdog's alike, so the service is stopped in both
        // cases.
        if (event.kind == shell::RunEvent::Kind::Exit) orvel::kill_sidecar(running);
    });

    // Tested first, because after a timeout the exit code is 3 and the report is probably missing,
    // and those failures would hide the cause.
    ASSERT_FALSE(seen.timed_out) << "the page did not report within " << kTimeoutSeconds << " s";
    EXPECT_EQ(code, 0);
    std::lock_guard lock(seen.mutex);
    ASSERT_TRUE(seen.report.has_value());
    const Json& report = *seen.report;
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_TRUE(seen.visible_at_publication);

    const Json& published = report["published"];
    EXPECT_EQ(published["generation"], 1);
    EXPECT_TRUE(published["failedFlag"].is_null());
    ASSERT_TRUE(published["sidecar"]["port"].is_number());
    EXPECT_NE(published["sidecar"]["port"], 0);
    EXPECT_FALSE(published["sidecar"]["token"].get<std::string>().empty());
    // The globals and the command must describe the same connection, whichever way the page asks.
    EXPECT_EQ(published["info"], published["sidecar"]);

    const Json& failed = report["failed"];
    // The failure itself advances the generation: the start published 1, and the killed service
    // moves it to 2 without a restart.
    EXPECT_EQ(failed["generation"], 2);
    EXPECT_EQ(failed["failedFlag"], true);
    EXPECT_TRUE(failed["sidecar"].is_null());
    // After the failure the global is gone, but the command still resolves, with port 0 and an
    // empty token standing for no connection. A rejection would have arrived as "error" instead.
    EXPECT_EQ(failed["info"], (Json{{"port", 0}, {"token", ""}}));

    // With an error code, remove_all reports trouble there instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
