#pragma once
// The Presence turn lease shared by the main window and the desktop companion window: at most one
// turn in flight, finished only by the window that started it, and a turn in doubt held until its
// owner has re-read the history. In memory only; every start begins idle at generation 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "orvel/shell/shell.hpp"

namespace orvel::command_dispatcher {
class Operations;
class StateChecks;
}  // namespace orvel::command_dispatcher

namespace orvel::presence_turn {

// ---- Records -----------------------------------------------------------------------------------

enum class Owner { main, desktop_companion };
std::string_view owner_name(Owner owner);                      // "main", "desktop-companion"
std::optional<Owner> owner_of_window(std::string_view label);  // by window label

enum class PresenceTurnUncertainReason {
    client_interrupted,
    transport_error,
    reconciliation_required,
    heartbeat_timeout,
    page_reload,
    window_destroyed,
};
std::string_view reason_name(PresenceTurnUncertainReason reason);

enum class PresenceTurnError {
    window_not_allowed,
    invalid_turn_id,
    reason_not_allowed,
    revision_before_base,
    already_active,
    uncertain_needs_owner,
    no_active_turn,
    no_uncertain_turn,
    lease_not_valid,
    generation_exhausted,
    lease_unavailable,
    companion_shutting_down,
    state_unavailable,
};
// The German text the commands answer.
std::string_view message(PresenceTurnError error);

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
inline constexpr Duration default_timeout = std::chrono::seconds(30);

struct Lease {
    std::string turn_id;
    std::string lease_id;
    std::uint64_t base_revision = 0;
    Owner owner = Owner::main;
    Instant last_heartbeat{};
};
struct Idle {};
struct Completed {
    std::string turn_id;
    std::uint64_t base_revision = 0;
    std::uint64_t reconciled_revision = 0;
    Owner owner = Owner::main;
};
struct Uncertain {
    std::string turn_id;
    std::string lease_id;
    std::uint64_t base_revision = 0;
    Owner owner = Owner::main;
    PresenceTurnUncertainReason reason = PresenceTurnUncertainReason::client_interrupted;
};
using TurnRecord = std::variant<Idle, Lease, Completed, Uncertain>;

// What one window sees; all eight keys are always written.
struct PresenceTurnStatus {
    std::string state;  // "idle", "active", "completed", "uncertain"
    std::optional<Owner> owner;
    std::uint64_t generation = 0;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> base_revision;
    std::optional<std::uint64_t> reconciled_revision;
    std::optional<PresenceTurnUncertainReason> uncertain_reason;
    std::optional<std::string> lease_id;
};
nlohmann::ordered_json to_json(const PresenceTurnStatus& status);

struct Change {
    std::uint64_t generation;
    std::string state;
    Owner owner;
    bool history_invalidated;
};
struct MachineOutcome {
    PresenceTurnStatus status;
    std::optional<Change> change;
};

// Compares in time independent of where the texts differ.
bool lease_ids_equal(std::string_view stored, std::string_view given);
bool valid_turn_id(std::string_view turn_id);

// ---- The machine -------------------------------------------------------------------------------

// No locking of its own: the controller serialises every call.
class PresenceTurnMachine {
public:
    explicit PresenceTurnMachine(Duration timeout = default_timeout, std::uint64_t generation = 0);

    std::expected<std::optional<Change>, PresenceTurnError> expire(Instant now);
    PresenceTurnStatus status_for(Owner owner) const;
    std::expected<MachineOutcome, PresenceTurnError> acquire(Owner owner, std::string_view turn_id,
                                                             std::uint64_t base_revision,
                                                             std::string lease_id, Instant now,
                                                             bool companion_shutting_down);
    std::expected<MachineOutcome, PresenceTurnError> heartbeat(Owner owner,
                                                               std::string_view lease_id,
                                                               Instant now);
    std::expected<MachineOutcome, PresenceTurnError> complete(Owner owner,
                                                              std::string_view lease_id,
                                                              std::uint64_t reconciled_revision);
    std::expected<MachineOutcome, PresenceTurnError> mark_uncertain(
        Owner owner, std::string_view lease_id, PresenceTurnUncertainReason reason);
    std::expected<MachineOutcome, PresenceTurnError> recover(Owner owner, std::string_view lease_id,
                                                             std::uint64_t observed_revision);
    std::expected<std::optional<Change>, PresenceTurnError> mark_lifecycle_uncertain(
        Owner owner, PresenceTurnUncertainReason reason);

    const TurnRecord& record() const { return record_; }
    std::uint64_t generation() const { return generation_; }

private:
    std::expected<Change, PresenceTurnError> store(TurnRecord record, bool history_invalidated);

    Duration timeout_;
    TurnRecord record_;
    std::uint64_t generation_;
};

// ---- The controller ----------------------------------------------------------------------------

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual Instant now() const = 0;
};
std::shared_ptr<const MonotonicClock> system_clock();

// Where changes go: events to a window by label, and the desktop companion's reconcile request.
class Effects {
public:
    virtual ~Effects() = default;
    virtual void emit_to(std::string_view window_label, std::string_view event,
                         const nlohmann::ordered_json& payload) = 0;
    virtual void request_companion_reconcile(std::string_view reason) = 0;
};

inline constexpr std::string_view turn_status_changed_event = "presence://turn-status-changed";
inline constexpr std::string_view history_invalidated_event = "presence://history-invalidated";
inline constexpr std::string_view completion_reconcile = "Abschluss-Reconcile nach Presence-Turn";
inline constexpr std::string_view companion_recovery_reconcile =
    "Recovery-Reconcile nach unsicherem Companion-Turn";

using LeaseIdSource = std::function<std::expected<std::string, int>()>;

struct ControllerOptions {
    Duration timeout = default_timeout;
    std::shared_ptr<const MonotonicClock> clock = system_clock();
    LeaseIdSource lease_ids;  // empty: a version 4 UUID from the system random source
    std::uint64_t initial_generation = 0;
};

// The managed state behind the seven commands, the watchdog and the lifecycle hooks.
class PresenceTurnController {
public:
    explicit PresenceTurnController(ControllerOptions options = {});

    using Result = std::expected<PresenceTurnStatus, PresenceTurnError>;
    Result acquire(Effects& effects, std::string_view window_label, std::string_view turn_id,
                   std::uint64_t base_revision);
    Result heartbeat(Effects& effects, std::string_view window_label, std::string_view lease_id);
    Result complete(Effects& effects, std::string_view window_label, std::string_view lease_id,
                    std::uint64_t reconciled_revision);
    Result mark_uncertain(Effects& effects, std::string_view window_label,
                          std::string_view lease_id, std::string_view reason);
    Result recover(Effects& effects, std::string_view window_label, std::string_view lease_id,
                   std::uint64_t observed_revision);
    Result status(Effects& effects, std::string_view window_label);

    // One watchdog pass; failures go to standard error.
    void expire_stale(Effects& effects);
    // The owner window reloaded its page or was destroyed.
    void mark_lifecycle_uncertain(Effects& effects, std::string_view window_label,
                                  PresenceTurnUncertainReason reason);
    // 0: the companion window may close now; 1: it holds the active turn; 2: it holds an
    // uncertain turn, another shutdown is under way, or the state is unavailable.
    int begin_companion_window_shutdown();
    void end_companion_window_shutdown();
    bool companion_requires_recovery_surface();

    Duration timeout() const { return timeout_; }

private:
    template <typename Transition>
    Result run(Effects& effects, Owner owner, Instant now, Transition transition);

    Duration timeout_;
    std::shared_ptr<const MonotonicClock> clock_;
    LeaseIdSource lease_ids_;
    std::mutex mutex_;
    PresenceTurnMachine machine_;
    bool unavailable_ = false;
    std::atomic<bool> companion_shutting_down_{false};
};

// `presence_history_invalidate`: tells both windows that the chat history changed outside a turn.
std::expected<void, PresenceTurnError> history_invalidate(Effects& effects,
                                                          std::string_view window_label);

// ---- Watchdog and wiring -----------------------------------------------------------------------

using ControllerLookup = std::function<std::shared_ptr<PresenceTurnController>()>;

// The thread that expires silent turns once a second. Stops when destroyed.
class TimeoutWatchdog {
public:
    // Nothing when the thread cannot be started (reported on standard error).
    static std::unique_ptr<TimeoutWatchdog> start(ControllerLookup controller,
                                                  std::shared_ptr<Effects> effects,
                                                  Duration interval = std::chrono::seconds(1));
    TimeoutWatchdog() = default;
    ~TimeoutWatchdog();
    TimeoutWatchdog(const TimeoutWatchdog&) = delete;
    TimeoutWatchdog& operator=(const TimeoutWatchdog&) = delete;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Wires the six Presence turn commands and `presence_history_invalidate` into the dispatcher.
void wire_commands(command_dispatcher::Operations& operations, ControllerLookup controller,
                   std::shared_ptr<Effects> effects);

// ---- On the shell ------------------------------------------------------------------------------

// The desktop companion's reconcile request; registered as managed state by the desktop companion.
// Without it a reconcile request is dropped.
struct CompanionReconcileHook {
    std::function<void(const shell::AppHandle&, std::string_view reason)> request;
};

// Effects through the application: events by label, the reconcile hook above.
std::shared_ptr<Effects> shell_effects(const shell::AppHandle& app);

// The commands with the controller from the application's managed state and events through it;
// and the check that binds `PresenceTurnController` for the dispatcher.
void wire_commands(command_dispatcher::Operations& operations);
void add_state_checks(command_dispatcher::StateChecks& states);

// For the setup hook and `initialize_after_restore`: registers a new controller (30 s, idle) and
// starts its watchdog; when a controller is registered already it does nothing and answers false.
bool register_controller(const shell::AppHandle& app);
// Starts the thread "presence-watch"; on failure one line on standard error, no watchdog.
void spawn_timeout_watchdog(const shell::AppHandle& app);

// For the desktop companion's window and page-load hooks and its window shutdown.
void mark_lifecycle_uncertain(const shell::AppHandle& app, std::string_view window_label,
                              PresenceTurnUncertainReason reason);
int begin_companion_window_shutdown(const shell::AppHandle& app);
void end_companion_window_shutdown(const shell::AppHandle& app);
bool companion_requires_recovery_surface(const shell::AppHandle& app);

}  // namespace orvel::presence_turn
