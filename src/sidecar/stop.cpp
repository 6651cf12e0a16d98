#include <signal.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "orvel/common/try.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel {
namespace {

using Steady = std::chrono::steady_clock;

enum class Signalled { Sent, Gone, Failed };

// Signals the installed child if it is still (generation, pid), through its pidfd, so a reused
// pid is never hit. A child that has already ended, or that a failure or the exit has taken out
// and killed, counts as gone: its end is recorded by its reader all the same.
Signalled signal_child(SidecarState& state, const ChildRecord& which, int signal) {
    std::lock_guard lock(state.child_lock);
    if (!state.child || state.child->generation != which.generation ||
        state.child->pid != which.pid) {
        return Signalled::Gone;
    }
    // pidfd_send_signal never blocks, so the lock is held only for the system call.
    auto sent = state.child->child.send_signal(signal);
    if (sent) return Signalled::Sent;
    return sent.error().code == ESRCH ? Signalled::Gone : Signalled::Failed;
}

bool exit_recorded(SidecarState& state, const ChildRecord& which) {
    std::lock_guard lock(state.last_exit_lock);
    return state.last_exit == which;
}

// True once the child started for generation g has ended and its end is recorded.
bool spawned_child_ended(SidecarState& state, std::uint64_t g) {
    std::optional<ChildRecord> spawned;
    {
        std::lock_guard lock(state.last_spawned_lock);
        spawned = state.last_spawned;
    }
    return spawned && spawned->generation == g && exit_recorded(state, *spawned);
}

bool wait_for_exit(SidecarState& state, const ChildRecord& which, std::chrono::milliseconds limit,
                   std::chrono::milliseconds poll) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
        if (exit_recorded(state, which)) return true;
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace

std::expected<void, std::string> stop_for_backup(const SidecarApp& app,
                                                 std::uint64_t expected_generation) {
    SidecarState& state = app->sidecar_state();
    const StopTimings timings = app->stop_timings();
    ChildRecord which;
    {
        std::lock_guard lock(state.child_lock);
        if (!state.child) return std::unexpected("sidecar_exit_unproven");
        if (state.child->generation != expected_generation)
            return std::unexpected("generation_changed");
        which = ChildRecord{expected_generation, state.child->pid};
    }
    if (exit_recorded(state, which)) return {};

    if (signal_child(state, which, SIGTERM) == Signalled::Failed)
        return std::unexpected("sidecar_stop_failed");
    if (wait_for_exit(state, which, timings.term_grace, timings.poll)) return {};

    // The service was sealed before this stop and ignored the request to end: it may not keep
    // the gate closed for good. The kill's end, too, must be recorded before anyone goes on.
    if (signal_child(state, which, SIGKILL) == Signalled::Failed)
        return std::unexpected("sidecar_exit_unproven");
    if (wait_for_exit(state, which, timings.kill_wait, timings.poll)) return {};
    return std::unexpected("sidecar_exit_unproven");
}

std::expected<std::uint64_t, std::string> restart_after_backup(const SidecarApp& app) {
    const std::uint64_t g = ORVEL_TRY(spawn_sidecar(app));
    SidecarState& state = app->sidecar_state();
    const StopTimings timings = app->stop_timings();
    const auto deadline = Steady::now() + timings.restart_deadline;
    while (Steady::now() < deadline) {
        // A failed generation, or the application's exit, moves the counter.
        if (state.generation.load(std::memory_order_acquire) != g) break;
        auto handle = current_handle_snapshot(state);
        if (handle.port != 0 && !handle.token.empty()) return g;
        // While the gate is blocked a child's end is only recorded; one that ended cannot become
        // ready, so the generation is failed now rather than at the deadline.
        if (spawned_child_ended(state, g)) {
            fail_sidecar_generation(app, g, "Sidecar-Prozess endete während des Neustarts");
            break;
        }
        std::this_thread::sleep_for(timings.poll);
    }
    return std::unexpected("sidecar_restart_failed");
}

bool normal_restart_exit_proven(const SidecarApp& app) {
    SidecarState& state = app->sidecar_state();
    std::lock_guard lifecycle(state.lifecycle);
    if (state.starting.load()) return false;
    std::lock_guard spawned(state.last_spawned_lock);
    if (!state.last_spawned) return false;
    std::lock_guard exited(state.last_exit_lock);
    return state.last_exit == state.last_spawned;
}

bool service_down_proven(const SidecarApp& app) {
    SidecarState& state = app->sidecar_state();
    std::lock_guard lifecycle(state.lifecycle);
    if (state.starting.load()) return false;
    {
        std::lock_guard lock(state.handle_lock);
        const bool current =
            state.handle.generation == state.generation.load(std::memory_order_acquire);
        if (current && !state.handle.empty()) return false;
    }
    std::lock_guard spawned(state.last_spawned_lock);
    if (!state.last_spawned) return true;
    std::lock_guard exited(state.last_exit_lock);
    return state.last_exit == state.last_spawned;
}

std::expected<void, std::string> stop_recovery_child(const SidecarApp& app,
                                                     std::string_view operation_id) {
    SidecarState& state = app->sidecar_state();
    std::optional<ChildRecord> spawned;
    {
        std::lock_guard lock(state.last_spawned_lock);
        spawned = state.last_spawned;
    }
    if (!spawned) return {};
    {
        std::lock_guard lock(state.last_exit_lock);
        if (state.last_exit == spawned) return {};
    }
    const std::uint64_t g = state.generation.load(std::memory_order_acquire);
    ORVEL_TRY(maintenance(app, operation_id, "begin", 0));
    const auto drained = ORVEL_TRY(maintenance(app, operation_id, "drain", 120));
    auto flag = drained.find("drained");
    if (flag == drained.end() || !flag->is_boolean() || !flag->get<bool>())
        return std::unexpected("maintenance_timeout");
    ORVEL_TRY(maintenance(app, operation_id, "seal", 0));
    return stop_for_backup(app, g);
}

}  // namespace orvel
