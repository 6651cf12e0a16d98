#pragma once
// Supervision of the local service: one start per generation (filtered environment, control token,
// handshake on standard output), the readiness probe, publication of port and token to the main
// window, failure of a generation, and the kill at application exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/common/secret.hpp"
#include "orvel/process/process.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel {

// ---- Supervision state ---------------------------------------------------------------------

// Generation and process id of one child.
struct ChildRecord {
    std::uint64_t generation = 0;
    std::uint32_t pid = 0;
    friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};

struct ManagedChild {
    process::Child child;  // releasing it closes the child's standard input; it never kills
    std::uint32_t pid = 0;
    std::uint64_t generation = 0;
};

struct ManagedHandle {
    std::string token;
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
    bool empty() const { return token.empty() && port == 0; }
};

// What the web views get: {"port": n, "token": "..."}; port 0 and "" mean "no ready service".
struct SidecarHandle {
    std::uint16_t port = 0;
    std::string token;
    nlohmann::ordered_json to_json() const { return {{"port", port}, {"token", token}}; }
    friend bool operator==(const SidecarHandle&, const SidecarHandle&) = default;
};

// The supervisor's shared state, one per application, created empty before the setup hook.
// Lock order: lifecycle > child > last_spawned > last_exit; lifecycle > child > handle;
// lifecycle > handle; control_token alone. Window operations come after lifecycle.
// Only the supervisor touches the fields; the setup hook may store the backup runtime's
// generation hint into `generation` before the first start.
struct SidecarState {
    std::mutex lifecycle;

    std::mutex child_lock;
    std::optional<ManagedChild> child;

    std::mutex handle_lock;
    ManagedHandle handle;

    std::atomic<std::uint64_t> generation{0};

    std::mutex control_token_lock;
    SecretBuffer control_token;

    std::mutex last_exit_lock;
    std::optional<ChildRecord> last_exit;

    std::mutex last_spawned_lock;
    std::optional<ChildRecord> last_spawned;

    std::atomic<bool> starting{false};
};

// ---- Deadlines ------------------------------------------------------------------------------

// The monotonic clock of the readiness probe; tests give their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};
Clock& steady_clock();

struct ProbeOptions {
    Clock* clock = nullptr;  // null: steady_clock()
    std::chrono::milliseconds deadline{60'000};
    std::chrono::milliseconds connect_timeout{750};
    std::chrono::milliseconds request_limit{1'000};
    std::chrono::milliseconds interval{500};
};

// The waits of the stop, the restart and the maintenance requests; tests shorten them.
struct StopTimings {
    std::chrono::milliseconds term_grace{30'000};  // SIGTERM until SIGKILL
    std::chrono::milliseconds kill_wait{5'000};    // SIGKILL until the end must be recorded
    std::chrono::milliseconds restart_deadline{120'000};
    std::chrono::milliseconds poll{20};
    // Added to a maintenance request's own time-out to give its whole time limit.
    std::chrono::milliseconds request_margin{5'000};
};

// ---- What the supervisor needs of the application around it ---------------------------------

struct CompanionDirs {
    std::filesystem::path data_root;      // canonical, created
    std::filesystem::path shipped_store;  // the installed shipped companion packages
};

// The desktop shell, the backup runtime and the companion store as the supervisor uses them.
// Every call may come from any thread; window calls never wait for the event loop.
class SupervisorHost {
public:
    virtual ~SupervisorHost() = default;

    virtual SidecarState& sidecar_state() = 0;

    // Runs `script` in the window with that label, ignoring its outcome; false when there is no
    // such window.
    virtual bool eval_script(std::string_view label, std::string script) = 0;
    // Sends the event to every window; failures are ignored by the supervisor.
    virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // desktop_companion::activate_main_window(app, false): an error when no controller exists.
    virtual std::expected<void, std::string> activate_main_window() = 0;
    // Shows the window "main" and gives it the focus; errors and a missing window are ignored.
    virtual void show_and_focus_main_window() = 0;
    // The resource directory of the program, when the path resolver can tell it.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    // The task runtime: a short task, and blocking work on the blocking pool.
    virtual void spawn_task(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> work) = 0;

    // Backup runtime: whether the writer admission gate is blocked (false without a runtime), and
    // QEL_MEMORY_DB_PATH for the child while `memory_in_data_root` is set.
    virtual bool admission_blocked() = 0;
    virtual std::optional<std::filesystem::path> restored_memory_db() = 0;
    // Companion import state: its data root and shipped-package store.
    virtual CompanionDirs companion_dirs() = 0;

    // One line to the application's standard error (a line feed is added).
    virtual void log_line(std::string_view line);
    virtual ProbeOptions probe_options() { return {}; }
    virtual StopTimings stop_timings() { return {}; }
};
using SidecarApp = std::shared_ptr<SupervisorHost>;

// ---- Start and supervision ------------------------------------------------------------------

// Starts a new generation and answers its number, or "sidecar_starting" / "sidecar_exit_unproven".
// The outcome arrives later: publication or failure of that generation.
std::expected<std::uint64_t, std::string> spawn_sidecar(const SidecarApp& app);
std::uint64_t generation(const SidecarApp& app);

// The seven fixed entries of the child's environment, in order.
std::vector<std::pair<std::string, std::string>> sidecar_environment(
    const std::filesystem::path& data_root, const std::filesystem::path& companions_dir,
    const std::filesystem::path& resource_dir);

// The child's whole environment: `inherited` without the five token and generation names, then
// the fixed entries, the control token, the generation and the restored memory database; a later
// name replaces an earlier one.
std::vector<std::string> sidecar_child_environment(
    const std::vector<std::string>& inherited,
    const std::vector<std::pair<std::string, std::string>>& fixed, std::string_view control_token,
    std::uint64_t generation, const std::optional<std::filesystem::path>& restored_memory_db);

// Kills the child at application exit without waiting; every late result becomes stale.
void kill_sidecar(const SidecarApp& app);

// ---- Stop, restart and maintenance ----------------------------------------------------------

// Stops the child of `expected_generation`: SIGTERM through its pidfd, the grace, then SIGKILL;
// succeeds only once its end has been recorded. "sidecar_exit_unproven", "generation_changed" or
// "sidecar_stop_failed" otherwise. Blocks; never on the event loop.
std::expected<void, std::string> stop_for_backup(const SidecarApp& app,
                                                 std::uint64_t expected_generation);
// Starts a new generation and waits until it is published: its number, the start's refusal, or
// "sidecar_restart_failed".
std::expected<std::uint64_t, std::string> restart_after_backup(const SidecarApp& app);
// Succeeds at once when no service of this run can be running, else begin, drain (120 s), seal
// and the proven stop.
std::expected<void, std::string> stop_recovery_child(const SidecarApp& app,
                                                     std::string_view operation_id);
// No start under way, a child was spawned in this run and its end is recorded.
bool normal_restart_exit_proven(const SidecarApp& app);
// No start under way, no generation published, and no child of this run can still be running
// (none was spawned, or the last one's end is recorded).
bool service_down_proven(const SidecarApp& app);
// POST /_native/maintenance/<operation> to the published generation with the control token. The
// reply's JSON on a 2xx status, else an error code (see the implementation's table).
std::expected<nlohmann::ordered_json, std::string> maintenance(const SidecarApp& app,
                                                               std::string_view operation_id,
                                                               std::string_view operation,
                                                               std::uint64_t timeout_seconds);
// The request body: its members in the order of their names; "timeout_seconds" only for "drain".
std::string maintenance_body(std::uint64_t generation, std::string_view operation_id,
                             std::string_view operation, std::uint64_t timeout_seconds);

// ---- Readiness and publication --------------------------------------------------------------

void spawn_health_waiter(const SidecarApp& app, std::uint64_t generation, std::uint16_t port,
                         std::string token);
// Blocking: true once GET /api/auth/me with the token answers 2xx {"id": "user"} in time.
bool health_ok(std::uint16_t port, std::string_view token, const ProbeOptions& options = {});
bool publish_handle_if_current(SidecarState& state, std::uint64_t generation, SidecarHandle handle,
                               const SidecarApp& app);
void fail_sidecar_generation(const SidecarApp& app, std::uint64_t generation,
                             std::string_view message);
SidecarHandle current_handle_snapshot(SidecarState& state);
void show_main_window(const SidecarApp& app);

// The command orvel_sidecar_info, for the calling window's label.
std::expected<SidecarHandle, std::string> orvel_sidecar_info(const SidecarApp& app,
                                                             std::string_view window_label);

inline constexpr std::string_view kSidecarReadyEvent = "orvel://sidecar-ready";

// ---- Data root, resources and the service endpoint ------------------------------------------

// QEL_DATA_DIR (trimmed, absolute) or the default folder "Orvel" in the user's data folder
// ($XDG_DATA_HOME when absolute, else home/.local/share).
std::expected<std::filesystem::path, std::string> data_root(const std::filesystem::path& home);
std::expected<std::filesystem::path, std::string> orvel_data_root_from(
    std::optional<std::string_view> value, const std::filesystem::path& home,
    std::optional<std::string_view> xdg_data_home = std::nullopt);

// resource_dir/orvel-sidecar/orvel-sidecar as a regular file (links followed), or
// "native_path_unavailable" / "worker_unavailable".
std::expected<std::filesystem::path, std::string> sidecar_binary(const SidecarApp& app);

struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string token;
};
struct UlkoError {
    std::string code;
    std::string message;
    bool retryable = false;
};
std::expected<SidecarEndpoint, UlkoError> ulko_endpoint(SidecarState& state);

// ---- In the application -----------------------------------------------------------------------
// The operations above for the desktop shell's application handle. `SidecarState` is found by type
// (registered empty on first use if `run` has not); what the shell itself cannot answer comes from
// the managed `SidecarNeighbours`, which the setup hook registers before the first start.

struct SidecarNeighbours {
    // The program's resource directory (the shell's path resolver); none: starts fail.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    // Backup runtime; unset: no runtime, the gate is open and no memory database is restored.
    std::function<bool()> admission_blocked;
    std::function<std::optional<std::filesystem::path>()> restored_memory_db;
    // The data root and shipped-package store held by the companion import state.
    std::function<CompanionDirs()> companion_dirs;
    // desktop_companion::activate_main_window(app, false); unset: the main window is shown and
    // focused directly.
    std::function<std::expected<void, std::string>()> activate_main_window;
    // Where background lines go; unset: standard error.
    std::function<void(std::string_view)> log_line;
    ProbeOptions probe;
    StopTimings stop;
};

SidecarApp supervisor_host(const shell::AppHandle& app);
std::expected<std::uint64_t, std::string> spawn_sidecar(const shell::AppHandle& app);
std::uint64_t generation(const shell::AppHandle& app);
void kill_sidecar(const shell::AppHandle& app);
std::expected<SidecarHandle, std::string> orvel_sidecar_info(const shell::AppHandle& app,
                                                             std::string_view window_label);
std::expected<std::filesystem::path, std::string> sidecar_binary(const shell::AppHandle& app);
std::expected<void, std::string> stop_for_backup(const shell::AppHandle& app,
                                                 std::uint64_t expected_generation);
std::expected<std::uint64_t, std::string> restart_after_backup(const shell::AppHandle& app);
std::expected<void, std::string> stop_recovery_child(const shell::AppHandle& app,
                                                     std::string_view operation_id);
bool normal_restart_exit_proven(const shell::AppHandle& app);
bool service_down_proven(const shell::AppHandle& app);
std::expected<nlohmann::ordered_json, std::string> maintenance(const shell::AppHandle& app,
                                                               std::string_view operation_id,
                                                               std::string_view operation,
                                                               std::uint64_t timeout_seconds);

}  // namespace orvel
