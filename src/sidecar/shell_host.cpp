/*
 * Connects the supervisor to the desktop shell. ShellHost turns supervisor calls into calls on the
 * app handle or into optional hooks from SidecarNeighbours, with a fallback where a hook is unset.
 * The functions taking an AppHandle mostly build a host and forward to the overload taking a
 * SidecarApp. Hosts are short-lived, but they share the state object registered with the app, so
 * locks and the generation counter hold across calls.
 */
#include "orvel/sidecar/sidecar.hpp"

namespace orvel {
namespace {

// The supervisor's view of the desktop shell.
class ShellHost final : public SupervisorHost {
public:
    // The host shares ownership of state and hooks, so a background task that holds the host keeps
    // both alive.
    ShellHost(shell::AppHandle app, std::shared_ptr<SidecarState> state,
              std::shared_ptr<SidecarNeighbours> neighbours)
        : app_(std::move(app)), state_(std::move(state)), neighbours_(std::move(neighbours)) {}

    SidecarState& sidecar_state() override { return *state_; }

    bool eval_script(std::string_view label, std::string script) override {
        return app_.eval(label, std::move(script)).has_value();
    }
    void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        (void)app_.emit(std::string(event), payload);
    }
    std::expected<void, std::string> activate_main_window() override {
        // The error for an unset hook makes show_main_window fall back to
        // show_and_focus_main_window.
        if (!neighbours_->activate_main_window) return std::unexpected("no desktop companion");
        return neighbours_->activate_main_window();
    }
    void show_and_focus_main_window() override {
        auto main = app_.window("main");
        // Without a main window there is nothing to show, and the caller is not told.
        if (!main) return;
        // Off the loop these are posted and never wait, so holding the lifecycle lock is safe.
        (void)main->show();
        (void)main->set_focus();
    }
    std::optional<std::filesystem::path> resource_dir() override {
        // Having no resource folder makes sidecar_binary return "native_path_unavailable" and so
        // fails the start.
        if (!neighbours_->resource_dir) return std::nullopt;
        return neighbours_->resource_dir();
    }
    void spawn_task(std::function<void()> task) override { app_.spawn_task(std::move(task)); }
    void spawn_blocking(std::function<void()> work) override {
        app_.spawn_blocking(std::move(work));
    }
    bool admission_blocked() override {
        // An unset hook means not blocked, so the end of a child then fails its generation in the
        // usual way.
        return neighbours_->admission_blocked && neighbours_->admission_blocked();
    }
    std::optional<std::filesystem::path> restored_memory_db() override {
        // With no value, sidecar_child_environment adds no database path of its own, and an
        // inherited QEL_MEMORY_DB_PATH stays as it is.
        if (!neighbours_->restored_memory_db) return std::nullopt;
        return neighbours_->restored_memory_db();
    }
    CompanionDirs companion_dirs() override {
        if (neighbours_->companion_dirs) return neighbours_->companion_dirs();
        return {};
    }
    void log_line(std::string_view line) override {
        if (neighbours_->log_line) return neighbours_->log_line(line);
        // The qualified call picks the base version, which writes to standard error; an
        // unqualified one would recurse.
        SupervisorHost::log_line(line);
    }
    ProbeOptions probe_options() override { return neighbours_->probe; }
    StopTimings stop_timings() override { return neighbours_->stop; }

private:
    shell::AppHandle app_;
    std::shared_ptr<SidecarState> state_;
    std::shared_ptr<SidecarNeighbours> neighbours_;
};

// Returns the app's single T, default-constructing it on first use, so callers need not register
// it beforehand.
template <class T>
std::shared_ptr<T> managed(const shell::AppHandle& app) {
    if (auto value = app.state<T>()) return value;
    app.manage(std::make_shared<T>());  // a concurrent first registration wins; read it back
    return app.state<T>();
}

}  // namespace

SidecarApp supervisor_host(const shell::AppHandle& app) {
    return std::make_shared<ShellHost>(app, managed<SidecarState>(app),
                                       managed<SidecarNeighbours>(app));
}

std::expected<std::uint64_t, std::string> spawn_sidecar(const shell::AppHandle& app) {
    return spawn_sidecar(supervisor_host(app));
}

std::uint64_t generation(const shell::AppHandle& app) {
    // Needs no host, because reading the atomic counter involves neither the shell nor the hooks.
    return managed<SidecarState>(app)->generation.load(std::memory_order_acquire);
}

void kill_sidecar(const shell::AppHandle& app) {
    kill_sidecar(supervisor_host(app));
}

std::expected<SidecarHandle, std::string> orvel_sidecar_info(const shell::AppHandle& app,
                                                             std::string_view window_label) {
    return orvel_sidecar_info(supervisor_host(app), window_label);
}

std::expected<std::filesystem::path, std::string> sidecar_binary(const shell::AppHandle& app) {
    return sidecar_binary(supervisor_host(app));
}

std::expected<void, std::string> stop_for_backup(const shell::AppHandle& app,
                                                 std::uint64_t expected_generation) {
    // Blocks the calling thread while it polls for the recorded exit, first for term_grace and,
    // after a kill, for kill_wait.
    return stop_for_backup(supervisor_host(app), expected_generation);
}

std::expected<std::uint64_t, std::string> restart_after_backup(const shell::AppHandle& app) {
    // Blocks until the new generation has a published handle, fails, or runs past
    // restart_deadline.
    return restart_after_backup(supervisor_host(app));
}

std::expected<void, std::string> stop_recovery_child(const shell::AppHandle& app,
                                                     std::string_view operation_id) {
    return stop_recovery_child(supervisor_host(app), operation_id);
}

bool normal_restart_exit_proven(const shell::AppHandle& app) {
    return normal_restart_exit_proven(supervisor_host(app));
}

bool service_down_proven(const shell::AppHandle& app) {
    // A service that was never spawned counts as down here, whereas normal_restart_exit_proven
    // returns false for it.
    return service_down_proven(supervisor_host(app));
}

std::expected<nlohmann::ordered_json, std::string> maintenance(const shell::AppHandle& app,
                                                               std::string_view operation_id,
                                                               std::string_view operation,
                                                               std::uint64_t timeout_seconds) {
    return maintenance(supervisor_host(app), operation_id, operation, timeout_seconds);
}

}  // namespace orvel
