// The real application under the virtual display with the stand-in local service: main comes up
// hidden, the program shows it once the service is ready, and Quit from the tray ends the process
// with code 0 after the service was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "../prerequisite.hpp"
#include "orvel/app/app.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "own_display.hpp"
#include "private_bus.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace std::chrono_literals;

using orvel_test::PrivateBus;

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // A process that has been reaped has no entry in /proc any more.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may contain ")" itself, so the last one marks its
    // end. In "7 (a)b) Z" that is index 6, and the state letter follows at index 8.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Plays the user from a second thread while run_application runs here. That thread watches main go
// from hidden to shown, notes the service's pid, hides main, launches the program again and then
// activates the tray's quit item. Where a step fails it requests exit with 3 or 4, so the run can
// end and the check for code 0 reports it.
TEST(AppGui, StartsHiddenIsShownByTheProgramAndQuitsFromTheTray) {
    auto resources = orvel::shell::plugins::resource_dir();
    ASSERT_TRUE(resources.has_value());
    ORVEL_NEED(orvel_test::standin_runs(STANDIN_DIR)) << orvel_test::kStandinNeeds;
    ASSERT_TRUE(fs::exists(*resources / "orvel-sidecar" / "orvel-sidecar"));
    PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon could not start a session bus";
    // The variables below move home, data, config and cache into this fresh root. They are set
    // before run_application starts, and the second launch inherits them.
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    // The starting values count as failures, so a step the user thread does not reach shows up in
    // the checks after the join.
    std::atomic<bool> seen_hidden{false}, seen_shown{false};
    std::atomic<std::uint32_t> service_pid{0};
    std::atomic<int> second_launch_status{-1};
    std::atomic<bool> reopened{false};
    std::thread user;
    const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
        // `app` is copied because the reference belongs to the callback's call; the locals
        // captured by reference stay alive until the join below.
        user = std::thread([&, app] {
            const auto deadline = std::chrono::steady_clock::now() + 40s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto main = app.window("main")) {
                    auto visible = main->is_visible();
                    if (visible && !*visible) seen_hidden = true;
                    // Visible counts after a hidden sighting. A window that came up visible at
                    // once leaves seen_shown false, and the run ends with 3 at the deadline.
                    if (visible && *visible && seen_hidden) {
                        seen_shown = true;
                        break;
                    }
                }
                // Short, so that a brief hidden phase is not slept through.
                std::this_thread::sleep_for(5ms);
            }
            if (auto state = app.state<orvel::SidecarState>()) {
                // The program's own threads share last_spawned, hence the lock. The pid is copied
                // now because it is needed after the program has ended.
                std::lock_guard lock(state->last_spawned_lock);
                if (state->last_spawned) service_pid = state->last_spawned->pid;
            }
            if (!seen_shown) {
                app.request_exit(3);
                return;
            }
            // A second launch activates this instance (the reopen event), which shows main again.
            {
                (void)app.window("main")->hide();
                const std::string second = std::string(ORVEL_APP) + " >/dev/null 2>&1";
                // Blocks until the second process ends. Status 0 shows that it left by itself
                // instead of staying as another instance.
                second_launch_status = std::system(second.c_str());
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < until) {
                    auto visible = app.window("main")->is_visible();
                    // main was told to hide before the launch, so seeing it visible again is the
                    // sign of the reopen.
                    if (visible && *visible) {
                        reopened = true;
                        break;
                    }
                    std::this_thread::sleep_for(5ms);
                }
            }
            auto quit = orvel::shell::plugins::activate_tray_item(app, "quit");
            if (!quit) {
                ADD_FAILURE() << quit.error().message;
                app.request_exit(4);
            }
        });
    });
    // Joined before the results are read and before the locals the thread refers to go away.
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(seen_hidden);
    EXPECT_TRUE(seen_shown);
    EXPECT_EQ(second_launch_status, 0);
    EXPECT_TRUE(reopened);
    // Has to stop the test: there is no /proc/0, so ended(0) would be true and the check below
    // would pass without a service.
    ASSERT_NE(service_pid.load(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended(service_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(service_pid)) << "the local service is still running";
    // The start installed both shipped companions into the fresh data root.
    for (const char* id :
         {"9ae5445e-2e85-43fd-a766-13ad05846967", "0cdaeb18-3f6e-4908-a14a-339a5c715a32"})
        EXPECT_TRUE(fs::is_regular_file(root / "data" / "bundled-companions" / "companions" / id /
                                        "version-0.8.0" / "package.orvel-companion"))
            << id;
    // remove_all cannot empty a folder that lacks write permission, hence the chmod first. With
    // the error code it does not throw on a file system error, so a failed clean-up does not fail
    // the test.
    std::error_code ec;
    (void)std::system(("chmod -R u+w '" + root.string() + "'").c_str());
    fs::remove_all(root, ec);
}

// Collects standard output until the command closes it. The exit status is dropped, so a command
// that failed silently looks the same as one with nothing to say: an empty string.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Waits for the child's end; its wait status, or none when it still runs at the deadline.
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes waitpid answer 0 while the child runs. `pid` must be a child of this
        // process that has not been reaped; for another pid the call fails and the loop runs on to
        // the deadline.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// A desktop without any tray (no StatusNotifier host, no XEmbed tray) under a real window manager:
// closing main would leave a program without window and without a way to end it, so closing main
// ends it as the tray's Quit does.
TEST(AppGui, WithoutATrayClosingMainEndsTheProgramAndItsService) {
    ORVEL_NEED(orvel_test::standin_runs(STANDIN_DIR)) << orvel_test::kStandinNeeds;
    // Checked up front, so that a missing tool is reported by name and not as a window that does
    // not appear.
    for (const char* program : {"Xvfb", "openbox", "xprop", "xdotool", "wmctrl"}) {
        ASSERT_EQ(std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()),
                  0)
            << program << " is not installed";
    }
    orvel_test::ManagedDisplay display;
    ASSERT_TRUE(display.up()) << "Xvfb with openbox did not come up";
    PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon could not start a session bus";
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    // Put before single shell commands, so the tools reach the test's display while the
    // environment of the test process stays as it is.
    const std::string on = "DISPLAY=" + display.name() + " ";

    // fork and exec give the test the program's own pid, which pgrep, waitpid and kill need below.
    // If exec fails, _exit ends the child without running the test's destructors a second time.
    const pid_t app = ::fork();
    if (app == 0) {
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::execl(ORVEL_APP, ORVEL_APP, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(app, 0);
    // The program shows main once its local service is ready.
    const std::string main_id = output_of(
        on + "timeout 60 xdotool search --sync --onlyvisible --name '^Orvel$' 2>/dev/null");
    // Collected before main is closed: once the program is gone its children have another parent
    // and pgrep -P would not find them. Reading fails after the last pid, which ends the loop.
    std::vector<std::uint32_t> children;
    for (std::istringstream in(output_of("pgrep -P " + std::to_string(app))); in;) {
        std::uint32_t child = 0;
        if (in >> child) children.push_back(child);
    }
    std::optional<int> status;
    // The search may print several window ids, one per line, and the first is used. wmctrl asks
    // the window manager to close it, as a click on the close button would.
    if (!main_id.empty()) {
        (void)std::system((on + "wmctrl -i -c " + main_id.substr(0, main_id.find('\n'))).c_str());
        status = wait_for_end(app, 30s);
    }
    // Reached when main did not appear or the program outlived the wait. It is ended before the
    // assertions, because a failing ASSERT returns at once and would leave it running.
    if (!status) {
        ::kill(app, SIGTERM);
        (void)wait_for_end(app, 30s);
    }
    ASSERT_FALSE(main_id.empty()) << "main was never shown";
    ASSERT_TRUE(status.has_value()) << "the program still runs after main was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // With no children the loop below would pass without checking anything.
    EXPECT_FALSE(children.empty()) << "no local service was started";
    for (const auto child : children) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!ended(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ended(child)) << "the program's child " << child << " still runs";
    }
    std::error_code ec;
    (void)std::system(("chmod -R u+w '" + root.string() + "'").c_str());
    fs::remove_all(root, ec);
}

// Starts the program with a relative data root and reads what it wrote to stderr. The exit code
// shows that it failed, the message shows that it failed for this reason, and the absence of the
// service's log tag shows how early it stopped.
TEST(AppGui, AFatalStartUpFailureEndsTheProgramWith101BeforeAnyService) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    // A data root that is no absolute path fails the backup runtime in the setup hook.
    const std::string command = "cd '" + root.string() + "' && HOME='" + root.string() +
                                "' QEL_DATA_DIR=relative/data '" + ORVEL_APP + "' 2>stderr.txt";
    const int status = std::system(command.c_str());
    // std::system answers a wait status, not an exit code, so WEXITSTATUS has a meaning once
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    std::ifstream err(root / "stderr.txt");
    std::string text, line;
    while (std::getline(err, line)) text += line + "\n";
    EXPECT_NE(text.find("Orvel-Datenpfad muss absolut sein."), std::string::npos) << text;
    EXPECT_EQ(text.find("[sidecar]"), std::string::npos) << "no service may start";
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Starts the program once per case in a fresh root. What decides is which part of the path is the
// link: a folder above the data root may be one, the data root itself may not. The exit status and
// the state of the folders on disk then tell a start from a refusal.
TEST(AppGui, AHomeReachedThroughALinkStartsButADataRootThatIsALinkIsRefused) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    struct Case {
        const char* name;
        const char* data_dir;  // QEL_DATA_DIR below the home; empty: the default data root
        // If set, the data root is created beforehand as a link to the empty folder "elsewhere".
        bool data_root_is_link;
        // Selects the time limit as well as the expected status: 8 seconds and 124 for a start, up
        // to 60 seconds and 101 for a refusal.
        bool starts;
    };
    const Case cases[] = {
        {"home behind a link", "", false, true},
        {"data folder below a linked home", "home/orvel-data", false, true},
        {"data root that is a link", "home/orvel-data", true, false},
        {"default data root that is a link", "", true, false},
    };
    for (const auto& c : cases) {
        const fs::path root = orvel_test::make_temp("orvel-app-gui");
        ASSERT_FALSE(root.empty());
        // The home is reached through a link, as with /home -> /var/home.
        fs::create_directories(root / "var" / "home");
        fs::create_directory_symlink(root / "var" / "home", root / "home");
        // With an empty data_dir the program gets no QEL_DATA_DIR, so this path has to equal the
        // default it derives from HOME.
        const fs::path data = std::string(c.data_dir).empty()
                                  ? root / "home" / ".local" / "share" / "Orvel"
                                  : root / c.data_dir;
        if (c.data_root_is_link) {
            fs::create_directories(root / "elsewhere");
            // The link needs an existing parent. For the default data root that is
            // home/.local/share, which is made through the linked home.
            fs::create_directories(data.parent_path());
            fs::create_directory_symlink(root / "elsewhere", data);
        }
        std::string env = "HOME='" + (root / "home").string() + "' ";
        // The command unsets QEL_DATA_DIR and XDG_DATA_HOME first, since an earlier test in this
        // process may have set them; env applies its assignments after that.
        if (*c.data_dir != '\0') env += "QEL_DATA_DIR='" + data.string() + "' ";
        // A program that started is still running when `timeout` ends it (status 124); it gets long
        // enough to make its data root on a loaded machine. A refused one ends by itself.
        const std::string command =
            "cd '" + root.string() + "' && env -u XDG_DATA_HOME -u QEL_DATA_DIR " + env +
            "timeout -s TERM " + (c.starts ? "8" : "60") + " '" + ORVEL_APP + "' 2>stderr.txt";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        std::ifstream err(root / "stderr.txt");
        std::string text, line;
        while (std::getline(err, line)) text += line + "\n";
        // symlink_status does not follow a link at the last part of the path, so the check below
        // accepts a real folder and not a link to one.
        if (c.starts) {
            EXPECT_EQ(WEXITSTATUS(status), 124) << c.name << "\n" << text;
            EXPECT_EQ(text.find("start-up failed"), std::string::npos) << c.name << "\n" << text;
            // The data root was made inside the real folder the link leads to.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(data))) << c.name;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 101) << c.name << "\n" << text;
            // A refusal has to come before anything is written through the link.
            EXPECT_TRUE(fs::is_empty(root / "elsewhere")) << c.name;
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

// Gives the program a bus address whose socket does not exist and lets it run for four seconds. It
// has to stay up, name the reason on stderr and leave the host's file system without a marker
// file.
TEST(AppGui, WithoutAWorkingSessionBusTheProgramStartsWithoutTheWebSandboxAndSaysSoOnce) {
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    // Compared with the state afterwards and not required to be absent, because the test itself
    // may run where this file exists.
    const bool marker_before = fs::exists("/.flatpak-info");
    const std::string command =
        "cd '" + root.string() + "' && env -u QEL_DATA_DIR HOME='" + root.string() +
        "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent timeout -s TERM 4 '" + ORVEL_APP +
        "' 2>stderr.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream err(root / "stderr.txt");
    std::string text, line;
    int sandbox_lines = 0;
    while (std::getline(err, line)) {
        text += line + "\n";
        // Counts any line with the word, so a second message in other words fails the test too.
        if (line.find("sandbox") != std::string::npos) ++sandbox_lines;
    }
    // 124 is the status timeout gives when it had to end the program; an early exit would show the
    // program's own code.
    EXPECT_EQ(WEXITSTATUS(status), 124) << "the program did not keep running\n" << text;
    EXPECT_EQ(sandbox_lines, 1) << text;
    EXPECT_NE(text.find("[shell] web processes run without their sandbox: the session bus does not "
                        "answer"),
              std::string::npos)
        << text;
    EXPECT_EQ(fs::exists("/.flatpak-info"), marker_before)
        << "a sandbox marker was left on the host";
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
