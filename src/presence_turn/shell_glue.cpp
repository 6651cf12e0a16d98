// The Presence turn lease on the application shell: managed state, events by window label and the
// watchdog thread. The watchdog holds the application weakly, so a test's shell can end.
#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::presence_turn {
namespace {

// Each call locks the weak core for its own duration only and does nothing once the shell is gone.
// The watchdog that carries these effects is itself stored in the application's managed state, so
// a strong pointer here would close a cycle and keep the shell alive.
class WeakShellEffects final : public Effects {
public:
    explicit WeakShellEffects(const shell::AppHandle& app) : core_(app.core()) {}

    void emit_to(std::string_view window_label, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        // A window that does not exist receives nothing; the windows recover through the status.
        if (auto core = core_.lock())
            (void)shell::AppHandle(core).emit_to(window_label, std::string(event),
                                                 shell::Json(payload));
    }
    void request_companion_reconcile(std::string_view reason) override {
        auto core = core_.lock();
        if (!core) return;
        shell::AppHandle app(core);
        // The hook is optional: with no hook in the managed state, or one whose function is empty,
        // the request is dropped without an error.
        if (auto hook = app.state<CompanionReconcileHook>(); hook && hook->request)
            hook->request(app, reason);
    }

private:
    std::weak_ptr<shell::Core> core_;
};

}  // namespace

std::shared_ptr<Effects> shell_effects(const shell::AppHandle& app) {
    return std::make_shared<WeakShellEffects>(app);
}

void add_state_checks(command_dispatcher::StateChecks& states) {
    states.add<PresenceTurnController>(command_dispatcher::StateType::PresenceTurnController);
}

// The lookup runs anew on each watchdog tick, so the thread holds the controller only while it
// expires stale turns. A null answer, for example after the shell has ended, makes it skip that
// tick.
void spawn_timeout_watchdog(const shell::AppHandle& app) {
    std::weak_ptr<shell::Core> weak = app.core();
    auto watchdog = TimeoutWatchdog::start(
        [weak]() -> std::shared_ptr<PresenceTurnController> {
            auto core = weak.lock();
            return core ? shell::AppHandle(core).state<PresenceTurnController>() : nullptr;
        },
        shell_effects(app));
    // A null watchdog means that its thread could not start; the application then runs on without
    // one.
    if (watchdog) app.manage(std::shared_ptr<TimeoutWatchdog>(std::move(watchdog)));
}

// Returns false when a controller is already managed or manage refuses the new one. Both exits
// come before the spawn, so a repeated call starts no second watchdog thread.
bool register_controller(const shell::AppHandle& app) {
    if (app.has_state<PresenceTurnController>()) return false;
    if (!app.manage(std::make_shared<PresenceTurnController>())) return false;
    spawn_timeout_watchdog(app);
    return true;
}

void mark_lifecycle_uncertain(const shell::AppHandle& app, std::string_view window_label,
                              PresenceTurnUncertainReason reason) {
    // A label for which owner_of_window yields nothing never reaches the controller.
    if (!owner_of_window(window_label)) return;
    if (auto controller = app.state<PresenceTurnController>())
        controller->mark_lifecycle_uncertain(*shell_effects(app), window_label, reason);
}

int begin_companion_window_shutdown(const shell::AppHandle& app) {
    auto controller = app.state<PresenceTurnController>();
    return controller ? controller->begin_companion_window_shutdown() : 0;
}

void end_companion_window_shutdown(const shell::AppHandle& app) {
    if (auto controller = app.state<PresenceTurnController>())
        controller->end_companion_window_shutdown();
}

bool companion_requires_recovery_surface(const shell::AppHandle& app) {
    auto controller = app.state<PresenceTurnController>();
    return controller && controller->companion_requires_recovery_surface();
}

}  // namespace orvel::presence_turn
