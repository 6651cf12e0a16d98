// The application on the real runtime: a restored memory database reaches the local service, the
// restored data's generation comes after the recorded one, and a pending journal holds the start.
#include "orvel/app/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvel/common/strict_json.hpp"
#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` has passed on the steady clock. The call
// after the loop catches a condition that came true during the final sleep, and means `done` runs
// at least once even with a zero limit. The limit is not checked inside `done`, so a slow one can
// overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

struct AppSite {
    Site site;
    // Built from `site.home`, so `site` has to stay declared before it.
    std::string env_file = site.home + "/service-env.json";
    std::unique_ptr<shell::headless::Harness> harness;

    std::expected<void, std::string> launch() {
        ::setenv("ORVEL_STANDIN_ENV_FILE", env_file.c_str(), 1);
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        auto builder = app::assemble();
        app::Services services;
        services.resource_dir = [dir = site.resources]() -> std::optional<std::filesystem::path> {
            return std::filesystem::path(dir);
        };
        // The companions do not matter here: an empty store of the test's own.
        services.companion_import_state = [store = std::filesystem::path(site.home) /
                                                   "companions"](const shell::AppHandle&)
            -> std::expected<std::shared_ptr<CompanionImportState>, std::string> {
            std::filesystem::create_directories(store);
            auto state = CompanionImportState::create(store, store / "bundled-companions",
                                                      *semver::parse("1.0.1"),
                                                      companion_install::native_trust_store());
            if (!state) return std::unexpected(std::string("companion store"));
            return *state;
        };
        // The builder is moved into `Harness::start` below, so the replaced services must be
        // managed on it before that.
        builder.manage(std::make_shared<app::Services>(std::move(services)));
        auto context = config::materialise_context();
        if (!context) return std::unexpected(std::string("no configuration"));
        auto started = shell::headless::Harness::start(std::move(builder), context->shell_config());
        if (!started) return std::unexpected(started.error().message);
        harness = std::move(*started);
        return {};
    }
    ~AppSite() {
        if (!harness) return;
        auto app = harness->handle();
        // A started service is let through its readiness first, so no probe outlives the test.
        if (exists(env_file)) {
            // The environment file is the sign that a service was started; a held start writes
            // none and skips this wait. The result is ignored, so the teardown goes on once the
            // limit is up.
            eventually([&] {
                auto info = orvel::orvel_sidecar_info(app, "main");
                return info && info->port != 0;
            });
        }
        orvel::kill_sidecar(app);
        auto state = app.state<SidecarState>();
        // Both locks are held together so that the two values belong to the same moment. They are
        // equal once the exit of the last spawned service is recorded, and the harness is released
        // after that.
        eventually([&] {
            std::lock_guard a(state->last_spawned_lock);
            std::lock_guard b(state->last_exit_lock);
            return state->last_spawned == state->last_exit;
        });
        harness.reset();
        ::unsetenv("ORVEL_STANDIN_ENV_FILE");
    }

    // A file that is absent and one that does not parse both give nullopt, so a test that polls
    // during the write tries again instead of failing on half a document.
    std::optional<nlohmann::json> service_environment() const {
        if (!exists(env_file)) return std::nullopt;
        auto parsed = json::parse_strict(read_file(env_file));
        if (!parsed) return std::nullopt;
        return *parsed;
    }
};

// Leaves on disk what a finished restore leaves: a journal applied and finished for `generation`,
// and a Complete record of the same generation. It has to run before `launch`, because the
// application takes this up as it starts.
void complete_restore(const Site& site, std::uint64_t generation) {
    site.make_root();
    auto control = site.journal(binding_for(generation));
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->apply(binding_for(generation), backup::Cancellation{}));
    ASSERT_TRUE(control->finish_after_resume_reconcile(binding_for(generation)));
    // Gives up this function's hold on the journal before the application opens the same site.
    control.reset();
    auto record = restore_record(Phase::Complete, binding_for(generation), generation);
    record.restored_paths = true;
    site.make_control();
    write_file(site.control_file("lifecycle.json"), record.to_json().dump());
}

TEST(InTheApplication, ARestoredMemoryDatabaseIsNamedToTheServiceOfTheNextGeneration) {
    AppSite s;
    ASSERT_NE(s.site.harness, nullptr);
    ::setenv("QEL_MEMORY_DB_PATH", "/srv/inherited/memory.db", 1);
    // With generation 4 recorded, the service must start as generation 5, and with the memory
    // database inside the restored root instead of the inherited path set above.
    complete_restore(s.site, 4);
    auto launched = s.launch();
    ASSERT_TRUE(launched.has_value()) << launched.error();
    auto runtime = s.harness->handle().state<BackupRuntime>();
    ASSERT_NE(runtime, nullptr);
    EXPECT_FALSE(runtime->admission()->blocked());
    // The service is a process of its own, so its file can appear after `launch` has returned.
    ASSERT_TRUE(eventually([&] { return s.service_environment().has_value(); }));
    const auto env = *s.service_environment();
    EXPECT_EQ(env["QEL_MEMORY_DB_PATH"], s.site.root + "/memory.db");
    EXPECT_EQ(env["QEL_SIDECAR_GENERATION"], "5");
}

TEST(InTheApplication, WithoutARestoreTheServiceKeepsTheDatabaseItInherits) {
    AppSite s;
    ASSERT_NE(s.site.harness, nullptr);
    ::setenv("QEL_MEMORY_DB_PATH", "/srv/inherited/memory.db", 1);
    auto launched = s.launch();
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_TRUE(eventually([&] { return s.service_environment().has_value(); }));
    const auto env = *s.service_environment();
    EXPECT_EQ(env["QEL_MEMORY_DB_PATH"], "/srv/inherited/memory.db");
    // With no record on disk the count begins at 1.
    EXPECT_EQ(env["QEL_SIDECAR_GENERATION"], "1");
}

TEST(InTheApplication, APendingJournalHoldsTheStartWithTheRecordedGeneration) {
    AppSite s;
    ASSERT_NE(s.site.harness, nullptr);
    s.site.make_root();
    // The journal is created but neither applied nor finished, which is what leaves it pending.
    ASSERT_NE(s.site.journal(binding_for(8)), nullptr);
    s.site.make_control();
    write_file(s.site.control_file("lifecycle.json"),
               restore_record(Phase::Applying, binding_for(8), 8).to_json().dump());
    auto launched = s.launch();
    ASSERT_TRUE(launched.has_value()) << launched.error();
    auto app = s.harness->handle();
    auto runtime = app.state<BackupRuntime>();
    ASSERT_NE(runtime, nullptr);
    EXPECT_TRUE(runtime->admission()->blocked());
    EXPECT_EQ(orvel::generation(app), 8u);
    // The record on disk says Applying, yet the status answers RecoveryHalt: a step that was
    // interrupted is shown as a halt.
    EXPECT_EQ((*runtime->status(std::nullopt))->phase, Phase::RecoveryHalt);
    EXPECT_TRUE(s.harness->window("main")->visible);
    // `launch` supplied a way to create this state, so its absence shows that the held start
    // stopped short of it.
    EXPECT_FALSE(app.has_state<CompanionImportState>());
    auto lease = admit(app);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error(), "maintenance_active");
    // An absence cannot be polled for. The pause gives a wrongly started service time to write its
    // file before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.service_environment().has_value());  // no service was started
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
