// The real application on a virtual display of its own, managed by a real EWMH window manager
// (openbox), with the stand-in local service. The pages are played through their own bridge: the
// companion window as the window manager sees it, shown and hidden by policy, an avatar dragged with
// the pointer, and the place it was left restored at the next start of the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../app/own_display.hpp"
#include "../app/private_bus.hpp"
#include "orvel/app/app.hpp"
#include "orvel/desktop_companion.hpp"
#include "orvel/shell/gtk.hpp"
#include "orvel/shell/plugins/tray.hpp"

// Last: the X headers define macros that clash with the test framework's names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
namespace dc = orvel::desktop_companion;
using namespace std::chrono_literals;

constexpr const char* kBuild = "web-0123456789abcdef";
constexpr const char* kCompanion = "desktop-companion";
constexpr const char* kNextStartVariable = "ORVEL_TEST_COMPANION_NEXT_START";
// Node's start, the handshake and the first page loads on a loaded machine.
constexpr auto kStartLimit = 45s;
constexpr auto kStepLimit = 15s;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Where the driver stands, for the log of a failed run.
void note(const char* step) {
    std::fprintf(stderr, "[companion-gui] %s\n", step);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// An X server of the test's own with openbox on it; both ended by their process ids.
class ManagedDisplay {
public:
    ManagedDisplay() {
        if (!server_.up()) return;
        wm_ = ::fork();
        if (wm_ == 0) {
            ::setenv("DISPLAY", server_.name().c_str(), 1);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        managed_ = wait_until(
            [this] {
                return run("xprop -display " + server_.name() + " -root _NET_SUPPORTING_WM_CHECK")
                           .find("window id #") != std::string::npos;
            },
            10s);
    }
    ~ManagedDisplay() {
        if (wm_ <= 0) return;
        ::kill(wm_, SIGTERM);
        ::waitpid(wm_, nullptr, 0);
    }
    ManagedDisplay(const ManagedDisplay&) = delete;
    ManagedDisplay& operator=(const ManagedDisplay&) = delete;
    bool up() const { return managed_; }
    const std::string& name() const { return server_.name(); }

private:
    orvel_test::OwnDisplay server_;
    pid_t wm_ = 0;
    bool managed_ = false;
};

// ---- the application, seen from the driver thread --------------------------------------------

std::shared_ptr<dc::DesktopCompanionController> controller(const shell::AppHandle& app) {
    return app.state<dc::DesktopCompanionController>();
}

bool visible(const shell::AppHandle& app, const char* label) {
    auto window = app.window(label);
    if (!window) return false;
    auto shown = window->is_visible();
    return shown && *shown;
}

// The X window id of a window, as the window manager knows it.
unsigned long xid(const shell::AppHandle& app, const char* label) {
    auto id = app.post_and_wait([app, label]() -> unsigned long {
        auto* window = static_cast<GtkWidget*>(shell::gtk::native_window(app, label));
        GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
        return gdk ? gdk_x11_window_get_xid(gdk) : 0;
    });
    return id ? *id : 0;
}

std::string hex(unsigned long id) {
    std::ostringstream out;
    out << "0x" << std::hex << id;
    return out.str();
}

// Runs a bridge call in a page until `done` holds; the page may still be loading.
bool invoke_until(const shell::AppHandle& app, const char* label, const std::string& call,
                  const std::function<bool()>& done) {
    return wait_until(
        [&] {
            if (done()) return true;
            (void)app.eval(label, "window.__ORVEL__ && window.__ORVEL__.invoke(" + call +
                                      ").catch(() => {});");
            return wait_until(done, 400ms);
        },
        kStepLimit);
}

std::string register_main_call(const std::string& mode) {
    return "'desktop_companion_register_main', {mode: '" + mode +
           "', ambientEnabled: true, protocolVersion: 2, buildId: '" + kBuild + "'}";
}

// The main page registers the policy, the companion page answers the handshake.
bool bring_up(const shell::AppHandle& app, const std::string& mode) {
    // The setup hook creates the controller once the loop runs.
    if (!wait_until([&app] { return controller(app) != nullptr; }, kStartLimit)) return false;
    const auto state = [&app] { return controller(app)->state(); };
    if (!invoke_until(app, "main", register_main_call(mode),
                      [&] { return state().main_registration.has_value(); }))
        return false;
    if (!wait_until([&] { return app.window(kCompanion).has_value(); }, kStepLimit)) return false;
    return invoke_until(app, kCompanion,
                        std::string("'desktop_companion_register_ready', {protocolVersion: 2, "
                                    "buildId: '") +
                            kBuild + "'}",
                        [&] { return state().companion_registration.has_value(); });
}

class CompanionGui : public ::testing::Test {
protected:
    void SetUp() override {
        static bool ran = false;  // GTK and the application id allow one run per process
        if (std::exchange(ran, true)) GTEST_SKIP() << "one application run per process";
        for (const char* program : {"Xvfb", "openbox", "xprop", "xwininfo", "xdotool", "wmctrl"})
            if (!have(program)) GTEST_SKIP() << program << " is not installed";
        if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") || !have("node"))
            GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
    }

    // The environment of one run of the program against `root`.
    void use_root(const fs::path& root, const std::string& display) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // The test plays both pages through their bridge; a user of an edition without the floating
        // companion keeps the pages' own registration out of its way.
        ::setenv("ORVEL_STANDIN_USER", R"({"edition":"beta"})", 1);
    }
};

}  // namespace

TEST_F(CompanionGui, FloatsAboveFollowsThePolicyAndRemembersADragAcrossStarts) {
    if (std::getenv(kNextStartVariable) != nullptr) GTEST_SKIP() << "this run is the next start";
    ManagedDisplay display;
    ASSERT_TRUE(display.up()) << "Xvfb with openbox did not come up";
    orvel_test::PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon could not start a session bus";
    const fs::path root = orvel_test::make_temp("orvel-companion-gui");
    ASSERT_FALSE(root.empty());
    use_root(root, display.name());
    const fs::path state_file = root / "config" / "app.orvel.orvel" / std::string(dc::kStateFileName);
    const std::string x = "-display " + display.name() + " ";

    std::string properties, geometry;
    bool hidden_in_front = false, shown_when_closed = false, hidden_on_show = false;
    shell::PhysicalPosition before{}, after{};
    std::optional<dc::Point> dragged_centre;
    std::thread user;
    const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
        user = std::thread([&, app] {
            const auto finish = [&app](int failure) {
                if (failure == 0 && shell::plugins::activate_tray_item(app, "quit")) return;
                app.request_exit(failure != 0 ? failure : 5);
            };
            note("waiting for main");
            // The program shows main once the local service is ready.
            if (!wait_until([&] { return visible(app, "main"); }, kStartLimit)) return finish(3);
            if (!bring_up(app, "when_hidden")) return finish(4);

            note("both pages registered");
            // With main in front the ready companion exists but stays hidden.
            hidden_in_front = wait_until([&] { return !visible(app, kCompanion); }, 2s) &&
                              app.window(kCompanion).has_value();
            // Closing main through the window manager only hides it: the companion appears.
            run("wmctrl " + x + "-i -c " + hex(xid(app, "main")));
            shown_when_closed = wait_until(
                [&] { return !visible(app, "main") && visible(app, kCompanion); }, kStepLimit);
            const std::string id = hex(xid(app, kCompanion));
            // The window manager applies the states once the window is mapped.
            wait_until(
                [&] {
                    properties = run("xprop " + x + "-id " + id);
                    return properties.find("_NET_WM_STATE_ABOVE") != std::string::npos;
                },
                5s);
            geometry = run("xwininfo " + x + "-id " + id);
            note("properties read");
            // The tray's "show" brings main back and the companion goes.
            (void)shell::plugins::activate_tray_item(app, "show");
            hidden_on_show = wait_until(
                [&] { return visible(app, "main") && !visible(app, kCompanion); }, kStepLimit);

            note("main shown again");
            // "always": the avatar sits in the bottom-right corner; the user drags it away.
            invoke_until(app, "main", register_main_call("always"),
                         [&] { return visible(app, kCompanion); });
            // The window manager places the newly shown window; wait until it sits still.
            wait_until(
                [&] {
                    auto now = app.window(kCompanion)->outer_position();
                    if (now) before = *now;
                    return now && *now == shell::PhysicalPosition{1088, 608};
                },
                kStepLimit);
            (void)app.eval(kCompanion,
                           "document.addEventListener('mousedown', () => "
                           "window.__ORVEL__.invoke('desktop_companion_start_drag'), true);");
            std::this_thread::sleep_for(300ms);
            const int cx = before.x + 84, cy = before.y + 84;
            run("xdotool mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy));
            // Let the window manager know the pointer sits over the avatar before pressing.
            std::this_thread::sleep_for(200ms);
            run("xdotool mousedown 1");
            std::this_thread::sleep_for(500ms);
            for (int step = 1; step <= 10; ++step) {
                run("xdotool mousemove " + std::to_string(cx - 60 * step) + " " +
                    std::to_string(cy - 40 * step));
                std::this_thread::sleep_for(40ms);
            }
            run("xdotool mouseup 1");
            note("dragged");
            wait_until(
                [&] {
                    auto now = app.window(kCompanion)->outer_position();
                    if (now) after = *now;
                    auto placement = controller(app)->state().placement;
                    if (placement && now && placement->last_physical_x == now->x + 84)
                        dragged_centre = dc::Point{placement->last_physical_x,
                                                   placement->last_physical_y};
                    return now && *now == shell::PhysicalPosition{before.x - 600, before.y - 400} &&
                           dragged_centre.has_value() && dragged_centre->x == now->x + 84;
                },
                kStepLimit);
            finish(0);
        });
    });
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hidden_in_front);
    EXPECT_TRUE(shown_when_closed);
    EXPECT_TRUE(hidden_on_show);

    // As the window manager sees it: above, on every workspace, outside the task bar, no frame,
    // an RGBA visual, a fixed size, and no focus taken when it appeared.
    EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("WM_NAME(UTF8_STRING) = \"Orvel Desktop Companion\""),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("program specified minimum size: 168 by 168"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("program specified maximum size: 168 by 168"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("Client accepts input or input focus: True"), std::string::npos)
        << properties;
    EXPECT_NE(geometry.find("Depth: 32"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Width: 168"), std::string::npos) << geometry;

    // The drag moved the avatar and its remembered place, and the file holds it.
    EXPECT_EQ(before, (shell::PhysicalPosition{1088, 608}));
    EXPECT_EQ(after, (shell::PhysicalPosition{488, 208})) << "moved with the pointer";
    ASSERT_TRUE(dragged_centre) << "no placement followed the drag";
    EXPECT_EQ(*dragged_centre, (dc::Point{after.x + 84, after.y + 84}));
    auto saved = dc::read_placement(state_file);
    ASSERT_TRUE(saved) << state_file;
    EXPECT_EQ(saved->last_physical_x, dragged_centre->x);
    EXPECT_EQ(saved->last_physical_y, dragged_centre->y);

    // The next start of the program puts the avatar where it was left.
    const fs::path result = root / "next-start.txt";
    ::setenv(kNextStartVariable, result.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const int status = std::system(
        ("'" + self + "' --gtest_filter=CompanionGui.NextStartOfTheProgram >'" +
         (root / "next-start.log").string() + "' 2>&1")
            .c_str());
    ::unsetenv(kNextStartVariable);
    std::ifstream in(result);
    int x_again = -1, y_again = -1;
    in >> x_again >> y_again;
    EXPECT_EQ(status, 0) << run("tail -n 30 '" + (root / "next-start.log").string() + "'");
    EXPECT_EQ(x_again, after.x);
    EXPECT_EQ(y_again, after.y);
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Run by the test above as the program's next start, on its display and folders.
TEST_F(CompanionGui, NextStartOfTheProgram) {
    const char* result = std::getenv(kNextStartVariable);
    if (result == nullptr) GTEST_SKIP() << "run as the next start of the test above";
    orvel_test::PrivateBus bus;
    ASSERT_TRUE(bus.up());
    std::optional<shell::PhysicalPosition> restored;
    std::thread user;
    const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
        user = std::thread([&, app] {
            // On a loaded display the window can be mapped before the window manager has moved
            // it: wait for it to leave the origin, then record where it stands.
            if (bring_up(app, "always")) {
                wait_until(
                    [&] {
                        if (!visible(app, kCompanion)) return false;
                        auto position = app.window(kCompanion)->outer_position();
                        if (position) restored = *position;
                        return position && *position != shell::PhysicalPosition{0, 0};
                    },
                    kStepLimit);
            }
            if (!shell::plugins::activate_tray_item(app, "quit")) app.request_exit(5);
        });
    });
    user.join();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(restored);
    std::ofstream(result) << restored->x << ' ' << restored->y << '\n';
}
