// The real application in process under the virtual display, with its embedded front end and the
// stand-in local service. A driver thread reads the main page through WebKit's own script and
// snapshot calls, posted to the event loop: the page reaches the shell placeholder (its snapshot is
// kept in $ORVEL_ARTIFACTS), its globals and orvel_sidecar_info hold the running service's port,
// token and generation, a killed service becomes a failed generation the page sees, the failure
// screen's retry brings a killed service back, and a chat turn runs through the native Presence
// turn lease.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../app/companion_package.hpp"
#include "../app/microphone_server.hpp"
#include "../app/real_app.hpp"
#include "../app/web_processes.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using orvel_test::companion_package::dorune_source;
using orvel_test::companion_package::edit;
using orvel_test::companion_package::PickedFile;
using orvel_test::companion_package::replace_all;
using orvel_test::companion_package::sign;
using namespace std::chrono_literals;

// Node's start, the handshake, the readiness probe and the user check on a loaded machine.
constexpr auto kPageDeadline = 45s;

// ---- the main page, seen from the driver thread --------------------------------------------

WebKitWebView* main_view(const shell::AppHandle& app) {
    return Page::web_view(app, "main");
}

constexpr std::string_view kDescribe = R"JS(
const ids = [...document.querySelectorAll('[data-testid]')].map((e) => e.dataset.testid);
return JSON.stringify({
  url: location.href,
  testids: ids,
  text: (document.body?.innerText ?? '').slice(0, 300),
  html: (document.body?.outerHTML ?? '').slice(0, 3000),
  sidecar: window.__QEL_SIDECAR__ ? 'set' : null,
  generation: window.__QEL_SIDECAR_GENERATION__ ?? null,
  failed: window.__QEL_SIDECAR_FAILED__ ?? null,
});
)JS";

// Where the page stands, for a failure message.
std::string describe(const Page& page) {
    auto seen = page.call(std::string(kDescribe));
    return seen ? seen->dump() : "(the page did not answer: " + seen.error() + ")";
}

// The shell placeholder once it is painted, {"failed": true} for the failure screen, else null.
constexpr std::string_view kPlaceholder = R"JS(
const failure = document.querySelector('[data-testid="service-failure-screen"]');
if (failure) return JSON.stringify({ failed: true, text: failure.innerText });
// A new profile is asked for the age confirmation once; the user answers it.
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
// Two frames, so that the snapshot holds the last change; bounded, in case frames are held back.
await Promise.race([
  new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  new Promise((done) => setTimeout(done, 1000)),
]);
return JSON.stringify({ text: root.innerText, url: location.href });
)JS";

// What the page knows of the local service.
constexpr std::string_view kConnection = R"JS(
return JSON.stringify({
  sidecar: window.__QEL_SIDECAR__ ?? null,
  generation: window.__QEL_SIDECAR_GENERATION__ ?? null,
  failed: window.__QEL_SIDECAR_FAILED__ ?? null,
  info: await window.__ORVEL__.invoke('orvel_sidecar_info'),
});
)JS";

// ---- the web processes -----------------------------------------------------------------------

struct WebProcesses {
    int running = 0;    // web processes of this program
    int sandboxed = 0;  // of those, the ones in a mount namespace of their own
};

WebProcesses web_processes() {
    WebProcesses found;
    const std::string own_mounts = fs::read_symlink("/proc/self/ns/mnt").string();
    for (const pid_t pid : orvel_test::own_web_processes()) {
        ++found.running;
        std::error_code ec;
        const auto mounts =
            fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / "mnt", ec);
        if (!ec && mounts.string() != own_mounts) ++found.sandboxed;
    }
    return found;
}

// ---- the application under test -------------------------------------------------------------

class AppInApp : public RealAppTest {
protected:
    void SetUp() override {
        // CTest runs each case alone.
        if (!first_run_in_process()) GTEST_SKIP() << "one application run per process";
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-app-inapp");
    }
};

TEST_F(AppInApp, TheEmbeddedFrontEndReachesTheShellPlaceholder) {
    const fs::path png = artifacts() / "app-inapp-shell-placeholder.png";
    std::error_code ignored;
    fs::remove(png, ignored);

    std::expected<Json, std::string> placeholder = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    bool visible = false;
    std::expected<Json, std::string> page_background = std::unexpected("not run");
    WebProcesses processes;
    std::string view_background;
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        placeholder = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!placeholder)
            placeholder = std::unexpected(placeholder.error() + "; the page: " + describe(page));
        if (!placeholder || placeholder->contains("failed")) return;
        if (auto main = app.window("main")) visible = main->is_visible().value_or(false);
        shot = page.snapshot(png);
        processes = web_processes();
        // The page's default palette, which a fresh profile paints first; the user's colour
        // theme may have replaced it by now.
        page_background = page.call(
            "const root = document.documentElement;\n"
            "const kept = ['data-theme', 'data-theme-mode', 'data-companion-theme', 'style']\n"
            "  .map((name) => [name, root.getAttribute(name)]);\n"
            "for (const [name] of kept) root.removeAttribute(name);\n"
            "const colour = getComputedStyle(document.body).backgroundColor;\n"
            "for (const [name, value] of kept) if (value !== null) root.setAttribute(name, "
            "value);\n"
            "return JSON.stringify(colour);");
        std::promise<std::string> native;
        auto answer = native.get_future();
        app.post([app, &native] {
            GdkRGBA colour{};
            if (WebKitWebView* view = main_view(app))
                webkit_web_view_get_background_color(view, &colour);
            char text[48];
            std::snprintf(text, sizeof text, "rgb(%d, %d, %d)",
                          static_cast<int>(colour.red * 255 + 0.5),
                          static_cast<int>(colour.green * 255 + 0.5),
                          static_cast<int>(colour.blue * 255 + 0.5));
            native.set_value(text);
        });
        if (answer.wait_for(kCallLimit) == std::future_status::ready)
            view_background = answer.get();
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(placeholder.has_value()) << "the shell placeholder: " << placeholder.error();
    ASSERT_FALSE(placeholder->contains("failed")) << "the failure screen: " << placeholder->dump();
    // The embedded front end, whose router has moved the page from index.html to its start path.
    EXPECT_EQ((*placeholder)["url"], "orvel-app://localhost/app");
    const std::string text = (*placeholder)["text"].get<std::string>();
    // The stand-in's user is "Alex"; without a ui_locale of theirs the page stays English.
    EXPECT_NE(text.find("Welcome, Alex."), std::string::npos) << text;
    EXPECT_NE(text.find("Orvel is ready."), std::string::npos) << text;
    EXPECT_TRUE(visible) << "the main window is shown once the service is ready";

    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_GT(shot->width, 0);
    EXPECT_GT(shot->height, 0);
    EXPECT_GT(shot->colours, 2u) << "the snapshot looks blank";
    EXPECT_TRUE(fs::is_regular_file(png));
    EXPECT_GT(fs::file_size(png, ignored), 1000u);
    // The page, its bridge and the app scheme worked from a web process in bubblewrap's sandbox,
    // wherever this machine lets bubblewrap make its namespaces.
    if (std::system("bwrap --unshare-all --die-with-parent --ro-bind / / true 2>/dev/null") == 0) {
        EXPECT_GT(processes.running, 0);
        EXPECT_EQ(processes.sandboxed, processes.running) << "web processes outside the sandbox";
    } else if (orvel_test::in_ci()) {
        ADD_FAILURE() << "missing prerequisite: bubblewrap able to make its namespaces";
    }
    // Before its first paint the window already shows the page's own background: no light frame.
    ASSERT_TRUE(page_background.has_value()) << page_background.error();
    // The palette is written in HSL, the window colour in hexadecimal: one step apart at most.
    int view_rgb[3] = {-1, -1, -1}, page_rgb[3] = {-2, -2, -2};
    std::sscanf(view_background.c_str(), "rgb(%d, %d, %d)", &view_rgb[0], &view_rgb[1],
                &view_rgb[2]);
    std::sscanf(page_background->get<std::string>().c_str(), "rgb(%d, %d, %d)", &page_rgb[0],
                &page_rgb[1], &page_rgb[2]);
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(std::abs(view_rgb[i] - page_rgb[i]), 1)
            << view_background << " vs " << page_background->get<std::string>();
    std::printf("[app_inapp] snapshot: %s\n", png.c_str());
}

TEST_F(AppInApp, ThePageHoldsTheServiceConnectionAndSeesAKilledServiceFail) {
    std::expected<Json, std::string> ready = std::unexpected("not run");
    std::expected<Json, std::string> failed = std::unexpected("not run");
    orvel::ManagedHandle held;
    std::uint32_t pid = 0;
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        // The placeholder is reached only after the user check, so the service has been ready.
        auto placeholder = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!placeholder) {
            ready = std::unexpected("the shell placeholder: " + placeholder.error() +
                                    "; the page: " + describe(page));
            return;
        }
        ready = page.call(std::string(kConnection));
        auto state = app.state<orvel::SidecarState>();
        if (!state) return;
        {
            std::lock_guard lock(state->handle_lock);
            held = state->handle;
        }
        {
            std::lock_guard lock(state->last_spawned_lock);
            if (state->last_spawned) pid = state->last_spawned->pid;
        }
        // From outside, as a crash would: the supervisor has not reaped it, so the pid is its.
        if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return;
        failed =
            page.wait_for("if (!window.__QEL_SIDECAR_FAILED__) return JSON.stringify(null);\n" +
                              std::string(kConnection),
                          kPageDeadline);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    const Json& before = *ready;
    // The service starts from the setup hook while the page is still loading; its start and
    // publication scripts must still reach the page's own document.
    EXPECT_EQ(before["generation"], 1) << before.dump();
    EXPECT_TRUE(before["failed"].is_null());
    ASSERT_TRUE(before["sidecar"].is_object()) << before.dump();
    EXPECT_EQ(before["sidecar"]["port"], held.port);
    EXPECT_GT(held.port, 0);
    EXPECT_EQ(before["sidecar"]["token"], held.token);
    EXPECT_FALSE(held.token.empty());
    EXPECT_EQ(held.generation, 1u);
    EXPECT_EQ(before["info"], before["sidecar"]) << "orvel_sidecar_info answers the same";

    ASSERT_NE(pid, 0u) << "no service was started";
    ASSERT_TRUE(failed.has_value()) << "the failed generation: " << failed.error();
    const Json& after = *failed;
    EXPECT_EQ(after["generation"], 2);
    EXPECT_EQ(after["failed"], true);
    EXPECT_TRUE(after["sidecar"].is_null());
    EXPECT_EQ(after["info"], (Json{{"port", 0}, {"token", ""}}));
}

// The chat once its history is shown; null before.
constexpr std::string_view kChatReady = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const chat = document.querySelector('[data-testid="presence-chat"]');
const first = chat?.querySelector('[data-testid="chat-message"]');
if (!chat || !first) return JSON.stringify(null);
return JSON.stringify({ messages: chat.querySelectorAll('[data-testid="chat-message"]').length });
)JS";

// Types a message into the composer as a user does and sends it with Enter.
constexpr std::string_view kSendMessage = R"JS(
const box = document.querySelector('[data-testid="presence-chat"] textarea');
const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
setValue.call(box, 'Hallo aus dem echten Fenster');
box.dispatchEvent(new Event('input', { bubbles: true }));
await new Promise((done) => setTimeout(done, 50));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
return JSON.stringify({ sent: true });
)JS";

// The finished turn: both messages shown from the stored history, the lease and the history as the
// service holds it; null while the reply still streams.
constexpr std::string_view kTurnFinished = R"JS(
const items = [...document.querySelectorAll('[data-testid="chat-message"]')];
if (items.length < 3 || document.querySelector('[data-testid="streaming-reply"]')) return JSON.stringify(null);
if (!items.every((item) => /^db-\d+$/.test(item.dataset.messageId))) return JSON.stringify(null);
const lease = await window.__ORVEL__.invoke('presence_turn_status');
if (lease.state === 'active') return JSON.stringify(null);
const { port, token } = window.__QEL_SIDECAR__;
const history = await (await fetch(`http://127.0.0.1:${port}/api/history?limit=100`, { headers: { 'X-Qel-Token': token } })).json();
const status = document.querySelector('[data-testid="chat-status"]');
return JSON.stringify({
  texts: items.map((item) => item.querySelector('[data-testid="message-text"]').innerText),
  lease,
  revision: history.revision,
  status: status ? status.innerText : null,
});
)JS";

TEST_F(AppInApp, APresenceTurnRunsThroughTheNativeLease) {
    const fs::path png = artifacts() / "app-inapp-presence-chat.png";
    std::expected<Json, std::string> finished = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        auto ready = page.wait_for(std::string(kChatReady), kPageDeadline);
        if (!ready) {
            finished =
                std::unexpected("the chat: " + ready.error() + "; the page: " + describe(page));
            return;
        }
        auto sent = page.call(std::string(kSendMessage));
        if (!sent) {
            finished = std::unexpected("sending: " + sent.error());
            return;
        }
        finished = page.wait_for(std::string(kTurnFinished), 30s);
        if (!finished)
            finished = std::unexpected(finished.error() + "; the page: " + describe(page));
        else
            shot = page.snapshot(png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    const Json& turn = *finished;
    ASSERT_EQ(turn["texts"].size(), 3u) << turn.dump();
    EXPECT_EQ(turn["texts"][1], "Hallo aus dem echten Fenster");
    EXPECT_NE(turn["texts"][2].get<std::string>().find("Hallo aus dem echten Fenster"),
              std::string::npos);
    // The page took the lease for its turn and completed it at the revision it reconciled to.
    EXPECT_EQ(turn["lease"]["state"], "completed") << turn.dump();
    EXPECT_EQ(turn["lease"]["owner"], "main");
    EXPECT_EQ(turn["lease"]["reconciledRevision"], turn["revision"]);
    EXPECT_TRUE(turn["lease"]["leaseId"].is_null());
    EXPECT_TRUE(turn["status"].is_null()) << turn.dump();
    ASSERT_TRUE(shot.has_value()) << shot.error();
    std::printf("[app_inapp] snapshot: %s\n", png.c_str());
}

TEST_F(AppInApp, AReloadAtARouteOrADeepRouteStartsTheFrontEndAgain) {
    // Each step leaves the page and answers null until the new document is in place.
    const auto navigate = [](const shell::AppHandle& app, const std::string& script) {
        return app.post([app, script] {
            if (WebKitWebView* view = main_view(app))
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        });
    };
    // The placeholder of a new document: the old one is marked and must be gone.
    const std::string fresh =
        "if (window.__reloadMark) return JSON.stringify(null);\n" + std::string(kPlaceholder);
    std::expected<Json, std::string> first = std::unexpected("not run");
    std::expected<Json, std::string> reloaded = std::unexpected("not run");
    std::expected<Json, std::string> deep = std::unexpected("not run");
    std::expected<Json, std::string> missing = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        first = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!first) return;
        navigate(app, "window.__reloadMark = 1; location.reload();");
        reloaded = page.wait_for(fresh, kPageDeadline);
        if (!reloaded) reloaded = std::unexpected(reloaded.error() + "; " + describe(page));
        navigate(app, "window.__reloadMark = 1; location.assign('/app/travel/7/pages/3');");
        deep = page.wait_for(
            "if (window.__reloadMark) return JSON.stringify(null);\n"
            "const failure = document.querySelector('[data-testid=\"service-failure-screen\"]');\n"
            "const root = document.getElementById('root');\n"
            "if (!root || root.childElementCount === 0) return JSON.stringify(null);\n"
            "return JSON.stringify({ url: location.href, failed: !!failure, "
            "text: document.body.innerText.slice(0, 300) });",
            kPageDeadline);
        if (!deep) deep = std::unexpected(deep.error() + "; " + describe(page));
        missing = page.call(
            "const answer = await fetch('/assets/no-such-file.js');\n"
            "return JSON.stringify({ status: answer.status });");
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(reloaded.has_value()) << "after a reload at /app: " << reloaded.error();
    EXPECT_FALSE(reloaded->contains("failed")) << reloaded->dump();
    EXPECT_EQ((*reloaded)["url"], "orvel-app://localhost/app");
    ASSERT_TRUE(deep.has_value()) << "at a deep route: " << deep.error();
    EXPECT_EQ((*deep)["url"], "orvel-app://localhost/app/travel/7/pages/3") << deep->dump();
    EXPECT_EQ((*deep)["failed"], false) << deep->dump();
    EXPECT_EQ((*deep)["text"].get<std::string>().find("not found"), std::string::npos)
        << deep->dump();
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ((*missing)["status"], 404) << "a missing file is not answered with the page";
}

// The shell itself, once painted; null while any other screen shows.
constexpr std::string_view kShell = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
await Promise.race([
  new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  new Promise((done) => setTimeout(done, 1000)),
]);
return JSON.stringify({ text: root.innerText });
)JS";

constexpr std::string_view kPressRetry = R"JS(
const button = document.querySelector('[data-testid="service-failure-screen"] button');
if (!button) return JSON.stringify(null);
button.click();
return JSON.stringify(true);
)JS";

TEST_F(AppInApp, TheFailureScreensRetryBringsAKilledServiceBack) {
    // Each readiness answer takes a while (within the probe's 1 s per request), so the first
    // service is surely killed before it is ready.
    ::setenv("ORVEL_STANDIN_SCENARIO", "me-delay-ms=700", 1);
    const fs::path failure_png = artifacts() / "app-inapp-service-failure.png";
    std::uint32_t killed = 0;
    std::expected<Json, std::string> failure = std::unexpected("not run");
    std::expected<Json, std::string> pressed = std::unexpected("not run");
    std::expected<Json, std::string> shell_again = std::unexpected("not run");
    std::expected<Json, std::string> connection = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    ShotResult back = std::unexpected("not run");
    bool gate_open = false;
    std::uint64_t generation = 0;
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        const auto deadline = std::chrono::steady_clock::now() + kPageDeadline;
        while (killed == 0 && std::chrono::steady_clock::now() < deadline) {
            if (auto state = app.state<orvel::SidecarState>()) {
                std::lock_guard lock(state->last_spawned_lock);
                if (state->last_spawned) killed = state->last_spawned->pid;
            }
            if (killed == 0) std::this_thread::sleep_for(10ms);
        }
        // From outside, as a crash would, while the service is still being probed.
        if (killed == 0 || ::kill(static_cast<pid_t>(killed), SIGKILL) != 0) return;
        failure = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!failure || !failure->contains("failed")) {
            failure = std::unexpected("no failure screen; the page: " + describe(page));
            return;
        }
        shot = page.snapshot(failure_png);
        pressed = page.call(std::string(kPressRetry));
        shell_again = page.wait_for(std::string(kShell), kPageDeadline);
        if (!shell_again) {
            shell_again = std::unexpected(shell_again.error() + "; the page: " + describe(page));
            return;
        }
        back = page.snapshot(artifacts() / "app-inapp-retry-shell.png");
        connection = page.call(std::string(kConnection));
        generation = orvel::generation(app);
        if (auto runtime = app.state<orvel::backup_runtime::BackupRuntime>())
            gate_open = !runtime->admission()->blocked();
    });
    ::unsetenv("ORVEL_STANDIN_SCENARIO");

    EXPECT_EQ(code, 0);
    ASSERT_NE(killed, 0u) << "no service was started";
    ASSERT_TRUE(failure.has_value()) << failure.error();
    EXPECT_TRUE(shot.has_value()) << shot.error();
    ASSERT_TRUE(pressed.has_value()) << pressed.error();
    ASSERT_EQ(*pressed, true) << "the failure screen has no retry button";
    ASSERT_TRUE(shell_again.has_value()) << "the shell after the retry: " << shell_again.error();
    EXPECT_NE((*shell_again)["text"].get<std::string>().find("Welcome, Alex."), std::string::npos);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // Generation 1 was killed and failed (2); the retry started 3, which the reloaded page
    // learnt by asking.
    EXPECT_EQ(generation, 3u);
    EXPECT_TRUE((*connection)["failed"].is_null());
    ASSERT_TRUE((*connection)["sidecar"].is_object()) << connection->dump();
    EXPECT_GT((*connection)["sidecar"]["port"], 0);
    EXPECT_EQ((*connection)["info"], (*connection)["sidecar"]);
    EXPECT_TRUE(gate_open) << "the restart reopens the writer gate";
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_GT(back->colours, 2u) << "the snapshot of the shell looks blank";
    std::printf("[app_inapp] snapshot: %s\n", failure_png.c_str());
}

// ---- a companion imported through the picker ------------------------------------------------

// A newer Dorune carrying Borvanis' card, built and signed as the shipped packages are.
fs::path build_companion_upgrade(const fs::path& dir) {
    const fs::path source = dorune_source(dir, "companion-source");
    edit(source / "package.source.json",
         [](std::string& descriptor) { replace_all(descriptor, "\"0.8.0\"", "\"0.9.0\""); });
    return sign(source, dir / "Dorune-0.9.0.orvel-companion");
}

// The page picks the package, confirms it, and draws the companion's card through the scheme:
// the imported, newer version's picture.
constexpr std::string_view kImportAndDraw = R"JS(
const invoke = window.__ORVEL__.invoke;
const preview = await invoke('orvel_pick_companion');
const installed = await invoke('orvel_confirm_companion_import', { previewHandle: preview.handle });
const img = document.createElement('img');
img.dataset.testid = 'imported-card';
img.style.cssText = 'position:fixed;left:0;top:0;height:100vh;z-index:99999';
img.src = 'orvel-companion://' + installed.companionId + '/presentation/card.webp';
document.body.appendChild(img);
await img.decode();
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return JSON.stringify({ preview, installed, width: img.naturalWidth, height: img.naturalHeight });
)JS";

TEST_F(AppInApp, AnImportedCompanionsCardIsDrawnThroughTheScheme) {
    // A release build signs with the publisher's key, which tests do not get.
    if (!fs::exists(SHIPPED_KEY_FILE))
        GTEST_SKIP() << "a release build: its publisher key is not given to tests";
    const fs::path package = build_companion_upgrade(root_);
    ASSERT_FALSE(package.empty()) << "the package could not be built";
    const fs::path png = artifacts() / "app-inapp-imported-companion-card.png";
    std::error_code ignored;
    fs::remove(png, ignored);

    std::expected<Json, std::string> drawn = std::unexpected("not run");
    ShotResult shot = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        shell::plugins::install_dialog_backend(app, std::make_shared<PickedFile>(package));
        Page page(app);
        auto placeholder = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!placeholder) {
            drawn = std::unexpected("the shell placeholder: " + placeholder.error());
            return;
        }
        drawn = page.call(std::string(kImportAndDraw));
        if (!drawn) drawn = std::unexpected(drawn.error() + "; the page: " + describe(page));
        if (drawn) shot = page.snapshot(png);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(drawn.has_value()) << drawn.error();
    EXPECT_EQ((*drawn)["preview"]["name"], "Dorune") << drawn->dump();
    EXPECT_EQ((*drawn)["preview"]["version"], "0.9.0");
    EXPECT_EQ((*drawn)["installed"]["version"], "0.9.0");
    EXPECT_EQ((*drawn)["installed"]["alreadyInstalled"], false);
    EXPECT_EQ((*drawn)["width"], 768);
    EXPECT_EQ((*drawn)["height"], 1344);
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_GT(shot->colours, 8u) << "the snapshot shows no picture";
    std::printf("[app_inapp] snapshot: %s\n", png.c_str());
}

// Goes to one area the way a user does: its rail button, or the group's "more" menu and its entry.
// Answers the shown view once it has changed, else null (the caller polls).
constexpr std::string_view kGoTo = R"JS(
const id = AREA;
const root = document.querySelector('[data-testid="shell-root"]');
if (!root) return JSON.stringify(null);
if (root.dataset.view === id) {
  // Views load when their area first opens; four areas show nothing.
  const text = document.querySelector('[data-testid="area-host"]').innerText;
  if (!text.trim() && !['vandry', 'mail', 'calvesh', 'mental'].includes(id)) return JSON.stringify(null);
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return JSON.stringify({ view: id, text: text.slice(0, 400) });
}
const rail = document.querySelector('[data-testid="navigation-rail"]');
const direct = rail.querySelector(`button[data-area="${id}"]`);
if (direct) {
  direct.click();
  return JSON.stringify(null);
}
const entry = document.querySelector(`[role="menuitem"][data-area="${id}"]`);
if (entry) {
  entry.click();
  return JSON.stringify(null);
}
// The menus open on a primary pointer press.
for (const more of rail.querySelectorAll('button[aria-haspopup="menu"]')) {
  if (more.getAttribute('aria-expanded') === 'true') continue;
  more.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
  await new Promise((done) => setTimeout(done, 50));
  const found = document.querySelector(`[role="menuitem"][data-area="${id}"]`);
  if (found) {
    found.click();
    break;
  }
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await new Promise((done) => setTimeout(done, 50));
}
return JSON.stringify(null);
)JS";

// Asks for the microphone and for the camera: the first is for our own page, the second for nobody.
constexpr std::string_view kMediaGrant = R"JS(
const ask = async (constraints) => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach((track) => track.stop());
    return 'granted';
  } catch (error) {
    return error?.name ?? String(error);
  }
};
return JSON.stringify({ audio: await ask({ audio: true }), video: await ask({ video: true }) });
)JS";

// The area's text once it holds `needle`, else null.
std::string area_text_with(const std::string& needle) {
    return "const text = document.querySelector('[data-testid=\"area-host\"]')?.innerText ?? '';\n"
           "return JSON.stringify(text.includes('" +
           needle + "') ? text : null);";
}

std::string go_to(const std::string& area) {
    std::string body(kGoTo);
    const std::string key = "AREA";
    body.replace(body.find(key), key.size(), "'" + area + "'");
    return body;
}

TEST_F(AppInApp, EveryAreaAndTheSettingsPageAreReachableFromTheRail) {
    const fs::path shell_png = artifacts() / "app-inapp-shell.png";
    const fs::path settings_png = artifacts() / "app-inapp-settings.png";
    std::error_code ignored;
    fs::remove(shell_png, ignored);
    fs::remove(settings_png, ignored);

    const std::vector<std::string> areas = {
        "inbox",     "pallu",  "notes",     "vault",    "ulko",   "vandry",
        "calendar",  "mail",   "quarridel", "calvesh",  "seskar", "harrowel",
        "journal",   "kueche", "learning",  "merrowan", "travel", "mental",
        "bookmarks", "runek",  "chat",      "settings"};
    std::expected<Json, std::string> start = std::unexpected("not run");
    std::map<std::string, std::expected<Json, std::string>> seen;
    ShotResult shell_shot = std::unexpected("not run");
    ShotResult settings_shot = std::unexpected("not run");
    std::expected<Json, std::string> media = std::unexpected("not run");
    std::expected<Json, std::string> recipes = std::unexpected("not run");
    orvel_test::MicrophoneServer sound(root_ / "run");
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        start = page.wait_for(std::string(kPlaceholder), kPageDeadline);
        if (!start || start->contains("failed")) return;
        // Each area's introduction has been seen, so the pictures show the areas themselves.
        (void)page.call(
            "for (const id of ['inbox','pallu','notes','vault','ulko','vandry','quennarath','mail',"
            "'quarridel','calvesh','seskar','harrowel','journal','kueche','learning','merrowan',"
            "'travel','mental','bookmarks','runek'])"
            " localStorage.setItem('qel_area_intro_seen:' + id, '1'); return "
            "JSON.stringify(true);");
        shell_shot = page.snapshot(shell_png);
        for (const auto& area : areas) {
            auto shown = page.wait_for(go_to(area), 10s);
            if (!shown) shown = std::unexpected(shown.error() + "; the page: " + describe(page));
            seen.emplace(area, std::move(shown));
            if (area == "kueche") recipes = page.wait_for(area_text_with("Lentil soup"), 10s);
        }
        settings_shot = page.snapshot(settings_png);
        media = page.call(std::string(kMediaGrant));
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(start.has_value()) << start.error();
    ASSERT_FALSE(start->contains("failed")) << start->dump();
    for (const auto& area : areas) {
        const auto& shown = seen.at(area);
        EXPECT_TRUE(shown.has_value()) << area << ": " << (shown ? "" : shown.error());
    }
    // Lists come from the local service.
    EXPECT_TRUE(recipes.has_value()) << "the recipes: " << (recipes ? "" : recipes.error());
    ASSERT_TRUE(seen.at("settings").has_value());
    EXPECT_NE((*seen.at("settings"))["text"].get<std::string>().find("Appearance"),
              std::string::npos);

    for (const auto* shot : {&shell_shot, &settings_shot}) {
        ASSERT_TRUE(shot->has_value()) << shot->error();
        EXPECT_GT((*shot)->colours, 2u) << "the snapshot looks blank";
    }
    EXPECT_GT(fs::file_size(shell_png, ignored), 1000u);
    EXPECT_GT(fs::file_size(settings_png, ignored), 1000u);
    std::printf("[app_inapp] snapshots: %s %s\n", shell_png.c_str(), settings_png.c_str());

    // Our page gets the microphone of the sound server; the camera is for nobody.
    ASSERT_TRUE(media.has_value()) << media.error();
    std::printf("[app_inapp] media: %s\n", media->dump().c_str());
    ORVEL_NEED(sound.up()) << "a sound server for the microphone check (pulseaudio, pactl)";
    EXPECT_EQ((*media)["audio"], "granted") << media->dump();
    EXPECT_NE((*media)["video"], "granted") << media->dump();
}

// The reaction emoji, each drawn in the page's own font on a canvas; answers how many of each one's
// pixels are coloured. A font without them draws an empty box in the text colour.
constexpr std::string_view kEmojiColours = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
if (!document.querySelector('[data-testid="shell-root"]')) return JSON.stringify(null);
const canvas = document.createElement('canvas');
canvas.width = 64;
canvas.height = 64;
const g = canvas.getContext('2d', { willReadFrequently: true });
const counts = {};
for (const emoji of ['❤️', '😂', '🤔', '😢', '👎', '🤖']) {
  g.clearRect(0, 0, 64, 64);
  g.fillStyle = '#000';
  g.font = `48px ${getComputedStyle(document.body).fontFamily}`;
  g.textBaseline = 'top';
  g.fillText(emoji, 4, 4);
  const pixels = g.getImageData(0, 0, 64, 64).data;
  let coloured = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const [r, gr, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
    if (a > 128 && Math.max(r, gr, b) - Math.min(r, gr, b) > 40) coloured += 1;
  }
  counts[emoji] = coloured;
}
return JSON.stringify(counts);
)JS";

TEST_F(AppInApp, ReactionEmojiAreDrawnInColour) {
    std::expected<Json, std::string> counts = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        counts = Page(app).wait_for(std::string(kEmojiColours), kPageDeadline);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    std::printf("[app_inapp] coloured pixels per emoji: %s\n", counts->dump().c_str());
    for (const auto& [emoji, coloured] : counts->items())
        EXPECT_GT(coloured.get<int>(), 100)
            << emoji << " is drawn without colour: " << counts->dump();
}
}  // namespace
