// The real application on a virtual display of its own, managed by a real EWMH window manager
// (openbox), with the stand-in local service. The pages are played through their own bridge: the
// companion window as the window manager sees it, shown and hidden by policy, an avatar dragged
// with the pointer, and the place it was left restored at the next start of the program.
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

#include "../app/bus_service.hpp"
#include "../app/own_display.hpp"
#include "../app/private_bus.hpp"
#include "../prerequisite.hpp"
#include "orvel/app/app.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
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

using orvel_test::ManagedDisplay;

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

// A window as the X server sees it.
struct XWindow {
    int x = -1, y = -1, width = 0, height = 0;
    bool viewable = false;
    bool operator==(const XWindow&) const = default;
};

XWindow x_window(const std::string& x, const std::string& id) {
    const std::string info = run("xwininfo " + x + "-id " + id);
    const auto number = [&info](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    return XWindow{number("Absolute upper-left X:"), number("Absolute upper-left Y:"),
                   number("Width:"), number("Height:"),
                   info.find("Map State: IsViewable") != std::string::npos};
}

std::ostream& operator<<(std::ostream& out, const XWindow& w) {
    return out << w.width << "x" << w.height << "+" << w.x << "+" << w.y
               << (w.viewable ? " viewable" : " not viewable");
}

// A StatusNotifier watcher with a registered host, as a desktop with a tray has on its bus: closing
// main then only hides it.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  </interface>
</node>)";

GVariant* watcher_property(const gchar* name) {
    const std::string_view property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

class CompanionGui : public ::testing::Test {
protected:
    void SetUp() override {
        static bool ran = false;  // GTK and the application id allow one run per process
        if (std::exchange(ran, true)) GTEST_SKIP() << "one application run per process";
        for (const char* program : {"Xvfb", "openbox", "xprop", "xwininfo", "xdotool", "wmctrl"})
            ORVEL_NEED(have(program)) << program;
        ORVEL_NEED(orvel_test::standin_runs(STANDIN_DIR)) << orvel_test::kStandinNeeds;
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
    orvel_test::BusService watcher(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
        [](const gchar*, GVariant*) -> GVariant* { return nullptr; }, watcher_property);
    ASSERT_TRUE(watcher.owned()) << "the tray's watcher could not take its name";
    const fs::path root = orvel_test::make_temp("orvel-companion-gui");
    ASSERT_FALSE(root.empty());
    use_root(root, display.name());
    const fs::path state_file =
        root / "config" / "app.orvel.orvel" / std::string(dc::kStateFileName);
    const std::string x = "-display " + display.name() + " ";

    std::string properties, geometry;
    bool hidden_in_front = false, shown_when_closed = false, hidden_on_show = false;
    shell::PhysicalPosition before{}, after{};
    std::optional<dc::Point> dragged_centre;
    std::string refused_states;
    bool stays_on_screen = false;
    XWindow main_before, main_after, opened, folded_by_open_chat, folded_by_close;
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
                        dragged_centre =
                            dc::Point{placement->last_physical_x, placement->last_physical_y};
                    return now && *now == shell::PhysicalPosition{before.x - 600, before.y - 400} &&
                           dragged_centre.has_value() && dragged_centre->x == now->x + 84;
                },
                kStepLimit);

            // What a window manager's keys or menus ask of the avatar: minimised, maximised, full
            // screen. None may take it away or blow it up.
            note("window manager requests");
            const std::string companion_id = hex(xid(app, kCompanion));
            const std::string main_id = hex(xid(app, "main"));
            const XWindow main_first = x_window(x, main_id);
            run("xdotool windowminimize " + companion_id);
            run("wmctrl " + x + "-i -r " + companion_id + " -b add,maximized_vert,maximized_horz");
            run("wmctrl " + x + "-i -r " + companion_id + " -b add,fullscreen");
            // The window manager handles requests in turn: once main has moved, it has handled the
            // ones above.
            run("wmctrl " + x + "-i -r " + main_id + " -e 0,200,150,-1,-1");
            wait_until(
                [&] {
                    main_before = x_window(x, main_id);
                    return main_before.viewable && main_before.x != main_first.x;
                },
                kStepLimit);
            stays_on_screen = wait_until(
                [&] {
                    refused_states = run("xprop " + x + "-id " + companion_id + " _NET_WM_STATE");
                    const XWindow now = x_window(x, companion_id);
                    return refused_states.find("HIDDEN") == std::string::npos &&
                           refused_states.find("MAXIMIZED") == std::string::npos &&
                           refused_states.find("FULLSCREEN") == std::string::npos &&
                           now == XWindow{after.x, after.y, 168, 168, true} &&
                           visible(app, kCompanion);
                },
                kStepLimit);

            // Main closed, the panel unfolded, and "Open chat": main comes back where it stood and
            // the companion folds to the avatar's size and place.
            note("open chat from the panel");
            run("wmctrl " + x + "-i -c " + main_id);
            wait_until([&] { return !visible(app, "main"); }, kStepLimit);
            const auto unfold = [&] {
                invoke_until(app, kCompanion, "'desktop_companion_set_expanded', {expanded: true}",
                             [&] { return controller(app)->state().expanded; });
                wait_until(
                    [&] {
                        opened = x_window(x, companion_id);
                        return opened.width == 380 && opened.height == 480;
                    },
                    kStepLimit);
            };
            unfold();
            invoke_until(app, kCompanion, "'desktop_companion_open_main', {openPresence: true}",
                         [&] { return visible(app, "main"); });
            wait_until(
                [&] {
                    folded_by_open_chat = x_window(x, companion_id);
                    main_after = x_window(x, main_id);
                    return folded_by_open_chat == XWindow{after.x, after.y, 168, 168, true} &&
                           main_after == main_before;
                },
                kStepLimit);

            // The panel's close button folds it the same way.
            note("fold by closing the panel");
            unfold();
            invoke_until(app, kCompanion, "'desktop_companion_set_expanded', {expanded: false}",
                         [&] { return !controller(app)->state().expanded; });
            wait_until(
                [&] {
                    folded_by_close = x_window(x, companion_id);
                    return folded_by_close == XWindow{after.x, after.y, 168, 168, true};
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
    // No frame; of the window manager's functions only moving and closing.
    EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24, 0x0"),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_UTILITY"),
              std::string::npos)
        << properties;
    for (const char* action :
         {"_NET_WM_ACTION_MAXIMIZE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_RESIZE"})
        EXPECT_EQ(properties.find(action), std::string::npos) << action << "\n" << properties;
    EXPECT_NE(properties.find("WM_NAME(UTF8_STRING) = \"Orvel Desktop Companion\""),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("program specified minimum size: 168 by 168"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("program specified maximum size: 168 by 168"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos) << properties;
    EXPECT_NE(properties.find("Client accepts input or input focus: True"), std::string::npos)
        << properties;
    EXPECT_NE(geometry.find("Depth: 32"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Width: 168"), std::string::npos) << geometry;

    EXPECT_TRUE(stays_on_screen) << refused_states;
    EXPECT_EQ(opened.width, 380);
    EXPECT_EQ(opened.height, 480);
    EXPECT_TRUE(main_before.viewable);
    EXPECT_EQ(main_after, main_before) << "main came back elsewhere";
    EXPECT_EQ(folded_by_open_chat, (XWindow{after.x, after.y, 168, 168, true}))
        << "folded by Open chat";
    EXPECT_EQ(folded_by_close, (XWindow{after.x, after.y, 168, 168, true}))
        << "folded by the panel's close button";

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
    const int status =
        std::system(("'" + self + "' --gtest_filter=CompanionGui.NextStartOfTheProgram >'" +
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
