// The real application under the virtual display with the stand-in local service: main comes up
// hidden, the program shows it once the service is ready, and Quit from the tray ends the process
// with code 0 after the service was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orvel/app/app.hpp"
#include "private_bus.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace std::chrono_literals;

using orvel_test::PrivateBus;

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(AppGui, StartsHiddenIsShownByTheProgramAndQuitsFromTheTray) {
    auto resources = orvel::shell::plugins::resource_dir();
    ASSERT_TRUE(resources.has_value());
    if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") ||
        std::system("command -v node >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
    }
    ASSERT_TRUE(fs::exists(*resources / "orvel-sidecar" / "orvel-sidecar"));
    PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon could not start a session bus";
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    std::atomic<bool> seen_hidden{false}, seen_shown{false};
    std::atomic<std::uint32_t> service_pid{0};
    std::atomic<int> second_launch_status{-1};
    std::atomic<bool> reopened{false};
    std::thread user;
    const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
        user = std::thread([&, app] {
            const auto deadline = std::chrono::steady_clock::now() + 40s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto main = app.window("main")) {
                    auto visible = main->is_visible();
                    if (visible && !*visible) seen_hidden = true;
                    if (visible && *visible && seen_hidden) {
                        seen_shown = true;
                        break;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
            if (auto state = app.state<orvel::SidecarState>()) {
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
                second_launch_status = std::system(second.c_str());
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < until) {
                    auto visible = app.window("main")->is_visible();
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
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(seen_hidden);
    EXPECT_TRUE(seen_shown);
    EXPECT_EQ(second_launch_status, 0);
    EXPECT_TRUE(reopened);
    ASSERT_NE(service_pid.load(), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended(service_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(service_pid)) << "the local service is still running";
    // The start installed both shipped companions into the fresh data root.
    for (const char* id : {"9ae5445e-2e85-43fd-a766-13ad05846967", "0cdaeb18-3f6e-4908-a14a-339a5c715a32"})
        EXPECT_TRUE(fs::is_regular_file(root / "data" / "bundled-companions" / "companions" / id /
                                        "version-0.8.0" / "package.orvel-companion"))
            << id;
    std::error_code ec;
    (void)std::system(("chmod -R u+w '" + root.string() + "'").c_str());
    fs::remove_all(root, ec);
}

TEST(AppGui, AFatalStartUpFailureEndsTheProgramWith101BeforeAnyService) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    const fs::path root = orvel_test::make_temp("orvel-app-gui");
    ASSERT_FALSE(root.empty());
    // A data root that is no absolute path fails the backup runtime in the setup hook.
    const std::string command = "cd '" + root.string() + "' && HOME='" + root.string() +
                                "' QEL_DATA_DIR=relative/data '" + ORVEL_APP + "' 2>stderr.txt";
    const int status = std::system(command.c_str());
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

}  // namespace
