// The lock's commands as the pages reach them: through the application's command handler and its
// access check, with the status event recorded by the headless shell. This build's prompt needs a
// display, so owner authentication is unavailable here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/app/app.hpp"
#include "orvel/app_lock/app_lock.hpp"
#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/shell/headless.hpp"

namespace {

namespace app = orvel::app;
namespace shell = orvel::shell;
using orvel::app_lock::AppLockSettings;
using orvel::app_lock::Loaded;
using shell::Json;
using shell::headless::Harness;

// A start held by an interrupted restore brings up the lock and the main window and nothing
// that needs the local service.
std::unique_ptr<Harness> start(Loaded settings) {
    auto gate = orvel::backup_runtime::Admission::create();
    EXPECT_TRUE(gate->block().has_value());
    app::Services services;
    // The provider copies the shared gate, so the admission blocked above is the very one the
    // runtime receives. Only `admission` is filled in; the other parts keep their defaults.
    services.open_backup_runtime = [gate](const shell::AppHandle&)
        -> std::expected<std::shared_ptr<orvel::backup_runtime::BackupRuntime>, std::string> {
        orvel::backup_runtime::BackupRuntime::Parts parts;
        parts.admission = gate;
        return std::make_shared<orvel::backup_runtime::BackupRuntime>(std::move(parts));
    };
    services.app_lock_supported = [] { return true; };
    // The settings are captured by value because the application calls this provider after the
    // argument's scope could have ended. `Loaded` carries either settings or an error code, so one
    // path serves both the readable and the unreadable store.
    services.app_lock_settings = [settings] { return settings; };
    auto builder = app::assemble();
    builder.manage(std::make_shared<app::Services>(std::move(services)));
    auto context = orvel::config::materialise_context();
    EXPECT_TRUE(context.has_value());
    auto harness = Harness::start(std::move(builder), context->shell_config());
    EXPECT_TRUE(harness.has_value());
    // A failed start yields null, so each test asserts on the harness before using it.
    return harness ? std::move(*harness) : nullptr;
}

// Folds both results into one comparable string. The error is dumped as JSON and keeps its quotes:
// the code app_locked becomes `error "app_locked"`.
std::string outcome(const shell::headless::Answer& answer) {
    return answer ? answer->dump() : "error " + answer.error().dump();
}

// Keeps the emission order and prefixes the target, with `*` standing for an event that names
// none.
std::vector<std::string> status_events(const Harness& harness) {
    std::vector<std::string> out;
    for (const auto& event : harness.emitted()) {
        if (event.name == orvel::app_lock::kStatusEvent)
            out.push_back(event.target.value_or("*") + " " + event.payload.dump());
    }
    return out;
}

TEST(AppLockCommands, AnEnabledLockStartsLockedAndRefusesBackupsAndAnUnlockWithoutAPrompt) {
    auto harness = start(AppLockSettings{1, true, 15});
    ASSERT_TRUE(harness);
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_status")),
              R"({"supported":true,"enabled":true,"locked":true,"autoLockMinutes":15})");
    EXPECT_EQ(outcome(harness->invoke("main", "orvel_backup_wait", {{"operationId", "x"}})),
              R"(error "app_locked")");
    // A bad locale is reported ahead of the missing prompt: "fr" stops here, while "en" below gets
    // as far as app_lock_unavailable.
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_unlock", {{"locale", "fr"}})),
              R"(error "app_lock_invalid_locale")");
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_unlock", {{"locale", "en"}})),
              R"(error "app_lock_unavailable")");
    // Ten minutes is not an accepted timeout, and that too is found before the prompt's
    // availability matters.
    EXPECT_EQ(
        outcome(harness->invoke("main", "app_lock_configure",
                                {{"enabled", true}, {"autoLockMinutes", 10}, {"locale", "en"}})),
        R"(error "app_lock_invalid_timeout")");
    // None of the refused commands opened the lock or announced a status.
    EXPECT_TRUE(harness->handle().state<orvel::app_lock::AppLockController>()->is_locked());
    EXPECT_TRUE(status_events(*harness).empty());
}

TEST(AppLockCommands, LockingAnOffLockChangesNothingButStillAnnouncesTheStatus) {
    auto harness = start(AppLockSettings{});
    ASSERT_TRUE(harness);
    const std::string open =
        R"({"supported":true,"enabled":false,"locked":false,"autoLockMinutes":5})";
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_lock")), open);
    harness->settle();
    // The whole list is compared, so a second announcement or one aimed at a single window would
    // fail as well.
    EXPECT_EQ(status_events(*harness), std::vector<std::string>{"* " + open});
    // With the lock off, the answer is about the lock and not about the unavailable prompt.
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_unlock", {{"locale", "de"}})),
              R"(error "app_lock_not_enabled")");
}

TEST(AppLockCommands, AnUnreadableStoreKeepsEverythingClosed) {
    // The store's own error code takes the place of app_locked in both answers below, so a page
    // can tell a broken store from a lock that is merely closed.
    auto harness = start(std::unexpected(std::string("app_lock_storage_invalid")));
    ASSERT_TRUE(harness);
    EXPECT_EQ(outcome(harness->invoke("main", "app_lock_lock")),
              R"(error "app_lock_storage_invalid")");
    EXPECT_EQ(outcome(harness->invoke("main", "orvel_backup_wait", {{"operationId", "x"}})),
              R"(error "app_lock_storage_invalid")");
    EXPECT_TRUE(harness->handle().state<orvel::app_lock::AppLockController>()->is_locked());
}

}  // namespace
