// The Presence turn commands behind the real bridge on the headless backend: events reach both
// windows by label, the setup hook's registration, the held start without a controller.
#include <gtest/gtest.h>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/config/shell_access.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/headless.hpp"

namespace cd = orvel::command_dispatcher;
namespace pt = orvel::presence_turn;
namespace shell = orvel::shell;
using shell::Json;
using shell::headless::Harness;

namespace {

// Log shared by the reconcile hook and the test that reads it. Both sides take the mutex, so
// neither has to assume which thread the hook runs on.
struct Reconciles {
    std::mutex mutex;
    std::vector<std::string> reasons;
};

// Returns null when the harness fails to start. That failure is recorded but does not end the
// test, so every caller must assert the pointer before using it. With normal_start false the
// commands and state checks are still wired, and only the controller is left out.
std::unique_ptr<Harness> start(bool normal_start,
                               std::shared_ptr<Reconciles> reconciles = nullptr) {
    auto ops = std::make_shared<cd::Operations>();
    pt::wire_commands(*ops);
    auto states = std::make_shared<cd::StateChecks>();
    pt::add_state_checks(*states);

    shell::Builder builder;
    builder.invoke_handler(cd::command_handler(ops, states));
    builder.setup(
        [normal_start, reconciles](shell::AppHandle& app) -> std::expected<void, shell::Error> {
            // Success without a controller: the shell comes up, and a command that needs the
            // controller is refused when it is called.
            if (!normal_start) return {};
            // EXPECT is needed here, since a fatal ASSERT expands to a plain return, which does
            // not compile in a lambda returning std::expected.
            EXPECT_TRUE(pt::register_controller(app));
            if (reconciles) {
                // The lambda captures the shared_ptr by value, so the log stays alive for as long
                // as the hook does, even after start() has returned.
                app.manage(std::make_shared<pt::CompanionReconcileHook>(pt::CompanionReconcileHook{
                    [reconciles](const shell::AppHandle&, std::string_view reason) {
                        std::lock_guard lock(reconciles->mutex);
                        reconciles->reasons.emplace_back(reason);
                    }}));
            }
            return {};
        });
    shell::Config config;
    config.windows.push_back(shell::WindowConfig{.label = "main"});
    config.windows.push_back(shell::WindowConfig{.label = "desktop-companion"});
    // The application's own access rules decide which window may call which command; the refusal
    // in the history test depends on them.
    config.authority = orvel::config::shell_access_authority();
    auto harness = Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(harness) << (harness ? "" : harness.error().message);
    return harness ? std::move(*harness) : nullptr;
}

// Copies name and payload in recorded order. An unknown label gives an empty list, so a comparison
// with expected events fails cleanly instead of dereferencing a missing record.
std::vector<std::pair<std::string, Json>> events(const Harness& h, const char* label) {
    std::vector<std::pair<std::string, Json>> out;
    auto record = h.window(label);
    if (!record) return out;
    for (const auto& e : record->events) out.emplace_back(e.name, e.payload);
    return out;
}

}  // namespace

TEST(PresenceTurnOnTheShell, ChangesReachBothWindowsByLabel) {
    auto h = start(true);
    ASSERT_TRUE(h);
    auto acquired = h->invoke("desktop-companion", "presence_turn_acquire",
                              Json{{"turnId", "turn-1"}, {"baseRevision", 4}});
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE((*acquired)["leaseId"].is_string());
    // Completing the turn takes this lease, and the acquire reply is where the test gets it: the
    // status reply to the other window has null there.
    auto lease = (*acquired)["leaseId"].get<std::string>();

    // The other window sees the turn, but not its lease.
    auto seen = h->invoke("main", "presence_turn_status");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["state"], "active");
    EXPECT_TRUE((*seen)["leaseId"].is_null());

    auto done = h->invoke("desktop-companion", "presence_turn_complete",
                          Json{{"leaseId", lease}, {"reconciledRevision", 5}});
    ASSERT_TRUE(done) << done.error();
    h->settle();
    // Acquiring gives generation 1 and completing gives 2, which the history event repeats. The
    // whole lists are compared, so a missing, extra or reordered event fails the test.
    const std::vector<std::pair<std::string, Json>> expected = {
        {"presence://turn-status-changed", Json{{"state", "active"}, {"generation", 1}}},
        {"presence://turn-status-changed", Json{{"state", "completed"}, {"generation", 2}}},
        {"presence://history-invalidated", Json{{"generation", 2}}},
    };
    EXPECT_EQ(events(*h, "main"), expected);
    EXPECT_EQ(events(*h, "desktop-companion"), expected);
}

TEST(PresenceTurnOnTheShell, HistoryInvalidationIsForTheMainWindowOnly) {
    auto h = start(true);
    ASSERT_TRUE(h);
    auto refused = h->invoke("desktop-companion", "presence_history_invalidate");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              Json(orvel::config::access_refused_error("presence_history_invalidate")));
    auto sent = h->invoke("main", "presence_history_invalidate");
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->is_null());
    h->settle();
    // A direct invalidation carries a null payload, whereas the one after a completed turn carries
    // a generation. The single entry also shows that the refused call emitted nothing, and that
    // the companion still receives an event it may not request.
    const std::vector<std::pair<std::string, Json>> expected = {
        {"presence://history-invalidated", nullptr}};
    EXPECT_EQ(events(*h, "main"), expected);
    EXPECT_EQ(events(*h, "desktop-companion"), expected);
}

TEST(PresenceTurnOnTheShell, OneControllerAndOneWatchdogPerProcess) {
    auto h = start(true);
    ASSERT_TRUE(h);
    auto app = h->handle();
    EXPECT_TRUE(app.has_state<pt::PresenceTurnController>());
    EXPECT_TRUE(app.has_state<pt::TimeoutWatchdog>());
    auto first = app.state<pt::PresenceTurnController>();
    EXPECT_EQ(first->timeout(), std::chrono::seconds(30));
    EXPECT_FALSE(pt::register_controller(app));  // as after a restore when it exists
    // The refused second registration must leave the first controller in place, so the same
    // instance is compared, not just its presence.
    EXPECT_EQ(app.state<pt::PresenceTurnController>(), first);
}

TEST(PresenceTurnOnTheShell, ALifecycleHookOfTheCompanionAsksForItsReconcile) {
    auto reconciles = std::make_shared<Reconciles>();
    auto h = start(true, reconciles);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->invoke("desktop-companion", "presence_turn_acquire",
                          Json{{"turnId", "t"}, {"baseRevision", 0}}));
    auto app = h->handle();
    // The turn acquired above makes this 1; without a controller the same call gives 0, as the
    // held start test checks.
    EXPECT_EQ(pt::begin_companion_window_shutdown(app), 1);
    pt::mark_lifecycle_uncertain(app, "desktop-companion",
                                 pt::PresenceTurnUncertainReason::window_destroyed);
    EXPECT_TRUE(pt::companion_requires_recovery_surface(app));
    h->settle();
    std::lock_guard lock(reconciles->mutex);
    // Two lifecycle calls were made, but exactly one reason is expected, so a second reconcile
    // request would fail here.
    EXPECT_EQ(reconciles->reasons,
              std::vector<std::string>{"Recovery-Reconcile nach unsicherem Companion-Turn"});
}

TEST(PresenceTurnOnTheShell, AHeldStartRefusesTheTurnCommandsButNotTheHistory) {
    auto h = start(false);
    ASSERT_TRUE(h);
    auto status = h->invoke("main", "presence_turn_status");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), Json(cd::missing_state_error("presence_turn_status", "state")));
    // Invalidating the history works without a controller, so it stays available during a held
    // start.
    EXPECT_TRUE(h->invoke("main", "presence_history_invalidate"));
    auto app = h->handle();
    EXPECT_EQ(pt::begin_companion_window_shutdown(app), 0);
    EXPECT_FALSE(pt::companion_requires_recovery_surface(app));
    // After a resumed restore the controller comes, with its watchdog.
    EXPECT_TRUE(pt::register_controller(app));
    // The command refused earlier now succeeds in the same running shell, so its state check must
    // look for the controller at each call and not once at startup.
    EXPECT_TRUE(h->invoke("main", "presence_turn_status"));
}
