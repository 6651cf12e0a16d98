#pragma once
// The application site the backup tests run in: a private root with the data root, the work and
// control directories and a resource directory whose local service is the stand-in (so the backup
// worker is the stand-in's too), the backup runtime, and the application on the headless shell with
// the first service generation published. The stand-in logs every maintenance request it receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../prerequisite.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_site {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A new private directory below `parent`, or an empty path.
inline fs::path make_temp(const fs::path& parent, const char* prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

class BackupSite : public ::testing::Test {
protected:
    // `prefix` names the root below the temporary directory; `companion_store` is where the
    // application keeps installed companions (the shipped ones in its "bundled-companions").
    void make_site(const char* prefix, const fs::path& companion_store) {
        ORVEL_NEED(orvel_test::standin_runs(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        root_ = make_temp(fs::temp_directory_path(), prefix);
        ASSERT_FALSE(root_.empty());
        data_ = root_ / "data";
        log_ = root_ / "maintenance.log";
        fs::create_directories(root_ / "res" / "orvel-sidecar");
        fs::create_symlink(fs::path(STANDIN_DIR) / "orvel-sidecar",
                           root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
        const fs::path store = root_ / companion_store;
        fs::create_directories(store / "bundled-companions");
        fs::create_directories(root_ / "work");
        ::chmod((root_ / "work").c_str(), 0700);

        neighbours_->resource_dir = [root = root_] { return root / "res"; };
        neighbours_->companion_dirs = [store] {
            return orvel::CompanionDirs{store, store / "bundled-companions"};
        };
        neighbours_->probe.deadline = 20s;
        neighbours_->stop.term_grace = 2s;
        neighbours_->stop.restart_deadline = 30s;
        neighbours_->stop.request_margin = 1s;
    }

    // The runtime the application holds, with its work root and, when given, the restore control
    // directory; the supervisor sees its admission gate.
    void use_runtime(std::unique_ptr<orvel::backup::RestoreControl> control = nullptr,
                     const fs::path& work_root = {}) {
        orvel::backup_runtime::BackupRuntime::Parts parts;
        parts.data_root = data_.string();
        parts.control_dir = control_dir().string();
        parts.work_root = (work_root.empty() ? root_ / "work" : work_root).string();
        parts.control = std::move(control);
        runtime_ = std::make_shared<orvel::backup_runtime::BackupRuntime>(std::move(parts));
        std::weak_ptr<orvel::backup_runtime::Admission> gate = runtime_->admission();
        neighbours_->admission_blocked = [gate] {
            auto held = gate.lock();
            return held && held->blocked();
        };
    }

    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        if (harness_) {
            orvel::kill_sidecar(app());
            eventually([&] { return exit_proven(); }, 5s);
            harness_.reset();
        }
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // The local service's switches for the next service started, always with the request log.
    void service_scenario(const std::string& switches) {
        std::string all = "maintenance-log=" + log_.string();
        if (!switches.empty()) all += "," + switches;
        ::setenv("ORVEL_STANDIN_SCENARIO", all.c_str(), 1);
    }

    // The application with the site's states and its main window; `more` adds what a test needs
    // beside them. Returns once the first generation is published.
    void start_site(
        orvel::backup_runtime::QuiesceTimings timings,
        const std::function<void(orvel::shell::Builder&, orvel::shell::Config&)>& more = {}) {
        if (!getenv("ORVEL_STANDIN_SCENARIO")) service_scenario("");
        orvel::shell::Builder builder;
        builder.manage(std::make_shared<orvel::SidecarState>());
        builder.manage(neighbours_);
        builder.manage(runtime_);
        builder.manage(std::make_shared<orvel::backup_runtime::QuiesceTimings>(timings));
        builder.setup([](orvel::shell::AppHandle& app) -> std::expected<void, orvel::shell::Error> {
            auto g = orvel::spawn_sidecar(app);
            if (!g) return std::unexpected(orvel::shell::Error{g.error()});
            return {};
        });
        orvel::shell::Config config;
        config.windows.push_back(orvel::shell::WindowConfig{.label = "main", .title = "Orvel"});
        if (more) more(builder, config);
        auto started =
            orvel::shell::headless::Harness::start(std::move(builder), std::move(config));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        harness_ = std::move(*started);
        ASSERT_TRUE(eventually([&] { return published().port != 0; }, 30s))
            << "the stand-in was not published";
    }

    orvel::shell::AppHandle app() { return harness_->handle(); }
    orvel::SidecarState& state() { return *app().state<orvel::SidecarState>(); }
    orvel::SidecarHandle published() { return orvel::current_handle_snapshot(state()); }
    std::uint64_t generation() { return orvel::generation(app()); }
    bool exit_proven() {
        auto& s = state();
        std::lock_guard a(s.last_spawned_lock);
        std::lock_guard b(s.last_exit_lock);
        return !s.last_spawned || s.last_spawned == s.last_exit;
    }
    std::uint32_t service_pid() {
        std::lock_guard lock(state().last_spawned_lock);
        return state().last_spawned ? state().last_spawned->pid : 0;
    }
    bool gate_blocked() { return runtime_->admission()->blocked(); }

    // Beside the data root, where the application looks for it when it starts.
    fs::path control_dir() const { return root_ / ".data-backup-control"; }

    // What the services of this test received, in order: (operation, body).
    std::vector<std::pair<std::string, std::string>> received() {
        std::vector<std::pair<std::string, std::string>> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto entry = orvel::json::parse_strict(line);
            if (!entry) continue;
            EXPECT_EQ((*entry)["token_ok"], true) << line;
            out.emplace_back((*entry)["operation"], (*entry)["body"].is_string()
                                                        ? (*entry)["body"].get<std::string>()
                                                        : "");
        }
        return out;
    }
    std::vector<std::string> operations() {
        std::vector<std::string> out;
        for (auto& [operation, body] : received()) out.push_back(operation);
        return out;
    }

    fs::path root_;
    fs::path data_;
    fs::path log_;
    std::shared_ptr<orvel::backup_runtime::BackupRuntime> runtime_;
    std::shared_ptr<orvel::SidecarNeighbours> neighbours_ =
        std::make_shared<orvel::SidecarNeighbours>();
    std::unique_ptr<orvel::shell::headless::Harness> harness_;
};

}  // namespace orvel::backup_site
