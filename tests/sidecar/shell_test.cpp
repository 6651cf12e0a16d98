// The supervisor inside the desktop shell (headless backend): started by the setup hook, it
// publishes to the main window, and a service that dies is shown to the page as a failure. The
// stand-in local service of tools/ is used where its packages are installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../prerequisite.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::shell::headless::Harness;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the condition before the deadline, so it runs at least once and costs no wait when it
// already holds. It is evaluated on the calling thread every 5 ms and may take locks, since none
// is held here.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each test gets its own temporary tree, with res for the service's executable and data for its
// files, and neighbours_ points the application at them. A test puts an executable in place, calls
// start_app() and then polls for effects, because the service runs as a separate process.
class InShell : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable string, which afterwards
        // holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "orvel-sidecar-shell-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "res" / "orvel-sidecar");
        fs::create_directories(root_ / "data" / "bundled-companions");
        neighbours_->resource_dir = [root = root_] { return root / "res"; };
        neighbours_->companion_dirs = [root = root_] {
            return orvel::CompanionDirs{root / "data", root / "data" / "bundled-companions"};
        };
        // The lock lets lines arrive on another thread while a test reads them through logs(). The
        // closure points at the fixture, so logging must have ended before the fixture goes.
        neighbours_->log_line = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(line);
        };
    }

    void TearDown() override {
        // Empty when the test ended before start_app() succeeded; only the clean-up below remains
        // then.
        if (harness_) {
            auto app = harness_->handle();
            orvel::kill_sidecar(app);
            auto state = app.state<orvel::SidecarState>();
            // Waits until the last child started is also the last one whose exit was recorded, so
            // that the harness and the directories are not removed under a running service. The
            // result is ignored: after 15 s the teardown goes on regardless.
            eventually([&] {
                std::lock_guard a(state->last_spawned_lock);
                std::lock_guard b(state->last_exit_lock);
                return state->last_spawned == state->last_exit;
            });
            harness_.reset();
        }
        // These belong to the whole test process and would otherwise reach the services started by
        // later tests.
        for (const char* name : {"ORVEL_STANDIN_ENV_FILE", "ORVEL_STANDIN_SCENARIO",
                                 "QEL_SIDECAR_TOKEN", "QEL_LOCAL_API_TOKEN"}) {
            ::unsetenv(name);
        }
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Links the fake as the service's executable and writes its script next to it, one step per
    // line. Call it before start_app(), whose setup hook starts whatever is found there.
    void use_fake(const std::vector<std::string>& scenario) {
        fs::create_symlink(FAKE_SIDECAR, root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
        std::ofstream out(root_ / "res" / "orvel-sidecar" / "scenario");
        for (const auto& line : scenario) out << line << '\n';
    }

    // The stand-in, linked as the service's executable; false when it cannot run here.
    bool use_standin() {
        fs::path launcher = fs::path(STANDIN_DIR) / "orvel-sidecar";
        // The shell's command -v exits with 0 only if node is found. It stands last, so no shell
        // is started when a file is already missing.
        if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") || !fs::exists(launcher) ||
            std::system("command -v node >/dev/null 2>&1") != 0) {
            return false;
        }
        // Reached only when all checks passed, so a false result leaves the directory untouched.
        fs::create_symlink(launcher, root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
        return true;
    }

    // Like the application: SidecarState and the neighbours registered, the hidden main window
    // created, and the setup hook's last step starting the service.
    void start_app() {
        // Since the hook starts the service, the executable, the environment variables and the
        // settings in neighbours_ have to be in place before this call.
        orvel::shell::Builder builder;
        builder.manage(std::make_shared<orvel::SidecarState>());
        builder.manage(neighbours_);
        builder.setup([](orvel::shell::AppHandle& app) -> std::expected<void, orvel::shell::Error> {
            auto g = orvel::spawn_sidecar(app);
            // Passes a failed start on as the hook's own error, so that it is not lost.
            if (!g) return std::unexpected(orvel::shell::Error{g.error()});
            return {};
        });
        orvel::shell::Config config;
        config.windows.push_back(orvel::shell::WindowConfig{.label = "main", .title = "Orvel"});
        auto started = Harness::start(std::move(builder), std::move(config));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        harness_ = std::move(*started);
    }

    // Events with a target are skipped, so the one sent without a target is what counts. Empty
    // until it has been emitted, which lets eventually() poll it.
    std::optional<nlohmann::json> ready_payload() {
        for (const auto& e : harness_->emitted()) {
            if (e.name == orvel::kSidecarReadyEvent && !e.target) return e.payload;
        }
        return std::nullopt;
    }
    std::vector<std::string> main_scripts() { return harness_->window("main")->scripts; }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    // Waits, because output of the service can arrive late. The whole line has to match, prefix
    // included.
    bool logged(const std::string& line) {
        return eventually([&] {
            auto all = logs();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }

    fs::path root_;
    std::shared_ptr<orvel::SidecarNeighbours> neighbours_ =
        std::make_shared<orvel::SidecarNeighbours>();
    std::unique_ptr<Harness> harness_;
    std::mutex mutex_;
    std::vector<std::string> logs_;
};

TEST_F(InShell, SetupStartShowsTheMainWindowWithPortTokenAndGeneration) {
    use_fake({"listen", "serve user tok-9", "out QEL_SIDECAR_PORT={port}",
              "out QEL_SIDECAR_TOKEN=tok-9", "out QEL_SIDECAR_READY"});
    start_app();
    // The ready event is the point from which port and token can be asked for; the checks below
    // depend on this wait.
    ASSERT_TRUE(eventually([&] { return ready_payload().has_value(); }));
    auto app = harness_->handle();
    auto info = orvel::orvel_sidecar_info(app, "main");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->token, "tok-9");
    // The page can learn the handle from the event or by asking, and both ways must give the same
    // port and token.
    EXPECT_EQ((*ready_payload())["port"], info->port);
    EXPECT_EQ((*ready_payload())["token"], "tok-9");
    EXPECT_EQ(orvel::generation(app), 1u);
    // Waited for separately, as the focus may follow the event.
    ASSERT_TRUE(eventually([&] { return harness_->window("main")->focused; }));
    auto main = harness_->window("main");
    EXPECT_TRUE(main->visible);
    // The second script is the one carrying handle and generation; the first only has to be there.
    ASSERT_EQ(main->scripts.size(), 2u);
    EXPECT_THAT(main->scripts[1], HasSubstr("window.__QEL_SIDECAR__ = { port: " +
                                            std::to_string(info->port) + ", token: \"tok-9\" }"));
    EXPECT_THAT(main->scripts[1], HasSubstr("window.__QEL_SIDECAR_GENERATION__ = 1;"));
    // The companion window may ask as well; nothing else may.
    EXPECT_TRUE(orvel::orvel_sidecar_info(app, "desktop-companion").has_value());
    EXPECT_FALSE(orvel::orvel_sidecar_info(app, "popup").has_value());
}

TEST_F(InShell, ServiceThatDiesIsShownToThePageAsAFailedGeneration) {
    use_fake({"listen", "serve user tok-9", "out QEL_SIDECAR_PORT={port}",
              "out QEL_SIDECAR_TOKEN=tok-9", "out QEL_SIDECAR_READY"});
    start_app();
    ASSERT_TRUE(eventually([&] { return ready_payload().has_value(); }));
    auto app = harness_->handle();
    auto state = app.state<orvel::SidecarState>();
    {
        // Kills the process directly instead of calling kill_sidecar(), so the supervisor meets an
        // end it did not ask for. The block releases the lock before the waiting starts.
        std::lock_guard lock(state->child_lock);
        ASSERT_TRUE(state->child->child.kill().has_value());
    }
    // The successful start accounts for scripts 0 and 1, so the failure is the third, at index 2.
    ASSERT_TRUE(eventually([&] { return main_scripts().size() == 3; }));
    // One script raises the generation from 1 to 2, drops the old handle and sets the failure
    // mark, so the page sees these changes together.
    EXPECT_EQ(main_scripts()[2],
              "window.__QEL_SIDECAR_GENERATION__ = 2; delete window.__QEL_SIDECAR__; "
              "window.__QEL_SIDECAR_FAILED__ = true;");
    EXPECT_TRUE(logged("[orvel] Sidecar-Prozess endete während der Readiness-Prüfung"));
    // The main window still gets an answer and not an error, but the handle in it is the default
    // one: the old port and token are gone.
    EXPECT_EQ(orvel::orvel_sidecar_info(app, "main"), orvel::SidecarHandle{});
    // The end is proven, so the retry of the failure screen may start again.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard a(state->last_spawned_lock);
        std::lock_guard b(state->last_exit_lock);
        return state->last_spawned == state->last_exit;
    }));
    // The first start was generation 1 and the failure took 2, so the new start gets 3.
    EXPECT_EQ(orvel::spawn_sidecar(app), 3u);
}

TEST_F(InShell, StandInIsPublishedWithTheFilteredEnvironment) {
    ORVEL_NEED(use_standin()) << orvel_test::kStandinNeeds;
    auto env_file = root_ / "env.json";
    ::setenv("ORVEL_STANDIN_ENV_FILE", env_file.c_str(), 1);
    ::setenv("ORVEL_STANDIN_SCENARIO", "token-after-ready", 1);
    ::setenv("QEL_SIDECAR_TOKEN", "inherited-secret", 1);
    ::setenv("QEL_LOCAL_API_TOKEN", "inherited-secret", 1);
    start_app();
    ASSERT_TRUE(eventually([&] { return ready_payload().has_value(); }));
    auto app = harness_->handle();
    auto info = orvel::orvel_sidecar_info(app, "main");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->port, 0);
    EXPECT_FALSE(info->token.empty());

    std::ifstream in(env_file);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line + "\n";
    auto env = orvel::json::parse_strict(text);
    ASSERT_TRUE(env.has_value()) << text;
    EXPECT_FALSE(env->contains("QEL_SIDECAR_TOKEN"));
    EXPECT_FALSE(env->contains("QEL_LOCAL_API_TOKEN"));
    // Environment values are text, hence "1" and not the number.
    EXPECT_EQ((*env)["QEL_SIDECAR_GENERATION"], "1");
    EXPECT_EQ((*env)["QEL_DATA_DIR"], (root_ / "data").string());

    // The token line the stand-in prints after its ready line reaches the log without its value.
    EXPECT_TRUE(logged("[sidecar] QEL_SIDECAR_TOKEN=[redacted]"));
    // Runs after the redacted line has been seen, so the late token line is already in the log.
    // Going through all lines also catches the token in some other message.
    for (const auto& line : logs()) EXPECT_THAT(line, Not(HasSubstr(info->token)));
}

TEST_F(InShell, StandInRefusingTheProbeFailsTheGeneration) {
    ORVEL_NEED(use_standin()) << orvel_test::kStandinNeeds;
    ::setenv("ORVEL_STANDIN_SCENARIO", "me-401", 1);
    // Set before the start and far below the 15 s that logged() waits, so the probe gives up while
    // the test is still looking.
    neighbours_->probe.deadline = 1500ms;
    start_app();
    EXPECT_TRUE(
        logged("[orvel] Sidecar antwortet nicht innerhalb der Cold-Start-Frist auf /api/auth/me"));
    // Means something only after the line above: earlier, a missing event could just as well mean
    // that the probe is still running.
    EXPECT_FALSE(ready_payload().has_value());
    EXPECT_THAT(main_scripts(), Contains(HasSubstr("window.__QEL_SIDECAR_FAILED__ = true;")));
}

}  // namespace
