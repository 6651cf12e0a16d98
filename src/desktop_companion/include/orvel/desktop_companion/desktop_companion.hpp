#pragma once
// The floating desktop companion: a second web view ("desktop-companion") that shows the companion
// as a small avatar or a compact chat panel. The controller decides from the main page's policy,
// the two pages' handshake, the main window's visibility and the Presence turn lease whether the
// window exists and is shown; it places the avatar on the monitors and remembers where the user
// left it in "desktop-companion-v1.json".
//
//   geometry     pure arithmetic on physical pixels (MonitorArea, layouts), plus the monitor
//   adapter state file   PersistedState, read at start, written by a debounced writer thread
//   controller   DesktopCompanionController: state, reconcile, window creation and tear-down
//   commands     the seven desktop_companion_* commands, the window and page-load hooks,
//                activate_main_window
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::command_dispatcher {
class Operations;
class StateChecks;
struct ProviderSettingsTarget;
}  // namespace orvel::command_dispatcher

namespace orvel::desktop_companion {

inline constexpr std::string_view kWindowLabel = "desktop-companion";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::string_view kStateFileName = "desktop-companion-v1.json";
inline constexpr std::string_view kVisibilityChangedEvent =
    "desktop-companion://visibility-changed";
inline constexpr std::string_view kOpenPresenceEvent = "desktop-companion://open-presence";
inline constexpr std::string_view kOpenSettingsEvent = "desktop-companion://open-settings";
inline constexpr double kAvatarLogical = 168;
inline constexpr double kPanelLogicalWidth = 380;
inline constexpr double kPanelLogicalHeight = 480;

// ---- Policy ------------------------------------------------------------------------------------

enum class DesktopCompanionMode : std::uint8_t { off = 0, when_hidden = 1, always = 2 };
// Exactly "always" and "when_hidden" are recognised; anything else is off.
DesktopCompanionMode parse_mode(std::string_view text);
std::string_view mode_name(DesktopCompanionMode mode);

enum class HorizontalAnchor : std::uint8_t { left = 0, right = 1 };
enum class VerticalAnchor : std::uint8_t { top = 0, bottom = 1 };

// ---- Geometry ----------------------------------------------------------------------------------

struct Point {
    std::int32_t x = 0, y = 0;
    auto operator<=>(const Point&) const = default;
};

// One monitor: its name (none when the system gives none), scale and work area in physical pixels.
struct MonitorArea {
    std::optional<std::string> name;
    double scale_factor = 1.0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Where the avatar was left: the monitor's name, the normalised anchor and the exact centre.
struct PersistedPlacement {
    std::optional<std::string> monitor_hint;
    double anchor_x_normalized = 0.5;
    double anchor_y_normalized = 0.5;
    std::int32_t last_physical_x = 0;
    std::int32_t last_physical_y = 0;
    bool operator==(const PersistedPlacement&) const = default;
};

inline constexpr std::string_view kNoMonitor = "Kein Monitor für den Desktop Companion verfügbar.";

namespace geometry {
double scale(const MonitorArea& area);              // at least 0.1; NaN counts as 0.1
std::int32_t avatar_size(const MonitorArea& area);  // A: scale x 168, at least 1
std::int32_t avatar_half(const MonitorArea& area);  // H: A / 2
Point clamp_center(const MonitorArea& area, Point centre);
Point default_center(const MonitorArea& area);
Point anchor_from_normalized(const MonitorArea& area, double anchor_x, double anchor_y);
PersistedPlacement placement_for(const MonitorArea& area, Point centre);
bool contains(const MonitorArea& area, Point point);
// The area of a layout: the first containing `last_center`, else the primary, else the first.
std::optional<MonitorArea> layout_area(const std::vector<MonitorArea>& areas,
                                       const std::optional<MonitorArea>& primary,
                                       std::optional<Point> last_center);
// The area nearest to a point (ties: the earlier one); none without areas.
std::optional<MonitorArea> nearest_area(const std::vector<MonitorArea>& areas, Point point);

// The centre where a new window starts, from the remembered placement.
std::expected<Point, std::string> restored_center(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    const std::optional<PersistedPlacement>& placement);

struct CollapsedLayout {
    Point center;
    Point corner;  // the window's outer position
    PersistedPlacement placement;
};
std::expected<CollapsedLayout, std::string> collapsed_layout(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    std::optional<Point> last_center);

struct ExpandedLayout {
    Point center;  // the avatar's, which the panel opens from
    Point corner;
    std::uint32_t width = 0, height = 0;  // physical
    shell::LogicalSize inner_size;        // what the window system is given
    HorizontalAnchor horizontal = HorizontalAnchor::right;
    VerticalAnchor vertical = VerticalAnchor::bottom;
    PersistedPlacement placement;
};
std::expected<ExpandedLayout, std::string> expanded_layout(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    std::optional<Point> last_center);

// After the window moved to the outer position `corner`: the clamped place of the avatar.
std::expected<CollapsedLayout, std::string> moved_layout(const std::vector<MonitorArea>& areas,
                                                         const std::optional<MonitorArea>& primary,
                                                         Point corner);
}  // namespace geometry

// The monitor adapter over the window system.
std::expected<std::vector<MonitorArea>, std::string> monitor_areas(const shell::Window& window);
std::expected<std::optional<MonitorArea>, std::string> primary_monitor_area(
    const shell::Window& window);

// ---- State file --------------------------------------------------------------------------------

struct PersistedState {
    std::uint8_t version = 1;
    DesktopCompanionMode mode = DesktopCompanionMode::off;
    bool ambient_enabled = false;
    std::optional<PersistedPlacement> placement;
    bool operator==(const PersistedState&) const = default;
};

// Pretty-printed, two blanks per level, no line break at the end; absent values as null.
std::string serialise_state(const PersistedState& state);
// Strict: duplicate keys, a missing required key or a wrong type make the text invalid.
std::expected<PersistedState, std::string> parse_state(std::string_view text);
// The placement of a version-1 file; none for a missing, unreadable or invalid file.
std::optional<PersistedPlacement> read_placement(const std::filesystem::path& path);
std::expected<void, std::string> write_persisted_state(const std::filesystem::path& path,
                                                       const PersistedState& state);

// The writer thread: writes the newest record once no other has arrived for `quiet`. Destroying
// it closes the channel; a pending record is written before the thread ends.
class StateWriter {
public:
    StateWriter(std::filesystem::path path, std::chrono::milliseconds quiet);
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;
    void send(PersistedState state);  // never waits for the writer
    const std::filesystem::path& path() const { return path_; }

private:
    void run();
    std::filesystem::path path_;
    std::chrono::milliseconds quiet_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PersistedState> queue_;
    bool closed_ = false;
    std::thread thread_;
};

// Starts the thread "companion-state"; the error text when it cannot be started.
std::expected<std::unique_ptr<StateWriter>, std::string> spawn_persistence_worker(
    std::filesystem::path path, std::chrono::milliseconds quiet = std::chrono::milliseconds(250));

// ---- Controller --------------------------------------------------------------------------------

struct Registration {
    std::string build_id;
    std::uint32_t protocol_version = 0;
    bool operator==(const Registration&) const = default;
};

struct ControllerState {
    std::optional<Registration> main_registration;
    std::optional<Registration> companion_registration;
    std::optional<PersistedPlacement> placement;
    std::optional<Point> last_center;
    bool ambient_enabled = false;
    DesktopCompanionMode mode = DesktopCompanionMode::off;
    bool main_hidden = false;
    bool expanded = false;
    bool last_visible = false;
    HorizontalAnchor horizontal_anchor = HorizontalAnchor::right;
    VerticalAnchor vertical_anchor = VerticalAnchor::bottom;
};

// Both pages registered protocol 2 with one non-blank build identifier.
bool is_ready(const ControllerState& state);

struct DesktopCompanionSnapshot {
    bool supported = false;
    DesktopCompanionMode mode = DesktopCompanionMode::off;
    bool ambient_enabled = false;
    bool visible = false;
    bool expanded = false;
    bool ready = false;
    std::uint32_t protocol_version = kProtocolVersion;
    std::string build_id;
    HorizontalAnchor horizontal_anchor = HorizontalAnchor::right;
    VerticalAnchor vertical_anchor = VerticalAnchor::bottom;
    nlohmann::ordered_json to_json() const;  // the ten keys in order
};
DesktopCompanionSnapshot snapshot_from_state(bool enabled, const ControllerState& state,
                                             bool visible);

using Result = std::expected<DesktopCompanionSnapshot, std::string>;

class DesktopCompanionController {
public:
    struct Options {
        std::optional<std::filesystem::path> config_dir;  // none: the shell's configuration folder
        std::chrono::milliseconds write_quiet = std::chrono::milliseconds(250);
    };
    // Never fails: without a configuration folder or writer thread the controller is disabled.
    // Also registers the reconcile request the Presence turn machine uses.
    static std::shared_ptr<DesktopCompanionController> create(const shell::AppHandle& app);
    static std::shared_ptr<DesktopCompanionController> create(const shell::AppHandle& app,
                                                              Options options);
    DesktopCompanionController(std::unique_ptr<StateWriter> writer,
                               std::optional<PersistedPlacement> placement);

    bool enabled() const { return writer_ != nullptr; }
    ControllerState state() const;  // a copy

    // The policy rule, on the event-loop thread.
    Result reconcile(const shell::AppHandle& app);
    DesktopCompanionSnapshot snapshot(const shell::AppHandle& app);
    DesktopCompanionSnapshot sync_visibility_and_emit_inner(const shell::AppHandle& app,
                                                            bool force);
    Result disable_and_destroy_window(const shell::AppHandle& app);
    void handle_destroyed(const shell::AppHandle& app);
    void handle_page_load_started(const shell::AppHandle& app);
    void persist_runtime_copy();

    // Geometry on the companion window.
    std::expected<void, std::string> restore_collapsed_geometry(const shell::Window& window);
    std::expected<void, std::string> apply_collapsed_geometry(const shell::Window& window);
    std::expected<void, std::string> apply_expanded_geometry(const shell::Window& window);
    std::expected<void, std::string> update_anchor_from_position(const shell::Window& window,
                                                                 std::int32_t x, std::int32_t y);
    std::expected<void, std::string> collapse(const shell::AppHandle& app);

    // The commands, after the dispatcher bound their arguments.
    Result register_main(const shell::AppHandle& app, std::string_view caller,
                         std::string_view mode, bool ambient_enabled,
                         std::uint64_t protocol_version, const std::string& build_id);
    Result set_policy(const shell::AppHandle& app, std::string_view caller, std::string_view mode,
                      bool ambient_enabled);
    Result snapshot_command(const shell::AppHandle& app, std::string_view caller);
    Result register_ready(const shell::AppHandle& app, std::string_view caller,
                          std::uint64_t protocol_version, const std::string& build_id);
    Result set_expanded(const shell::AppHandle& app, std::string_view caller, bool expanded);
    Result start_drag(const shell::AppHandle& app, std::string_view caller);

    // The hooks' share, per window.
    void handle_main_event(const shell::AppHandle& app, shell::Window& window,
                           shell::WindowEvent& event);
    void handle_companion_event(const shell::AppHandle& app, shell::Window& window,
                                shell::WindowEvent& event);
    void set_main_hidden(bool hidden);
    void clear_main_registration();
    // After main was shown: main no longer hidden, the panel folded, the policy applied again.
    std::vector<std::string> settle_after_main_shown(const shell::AppHandle& app,
                                                     DesktopCompanionSnapshot& snapshot);
    // The state with the visibility last observed; asks nothing of the window system.
    DesktopCompanionSnapshot cached_snapshot() const;

private:
    std::expected<void, std::string> ensure_window(const shell::AppHandle& app);
    std::expected<shell::Window, std::string> create_window(const shell::AppHandle& app);
    void clear_main_policy();

    std::unique_ptr<StateWriter> writer_;
    mutable std::mutex state_mutex_;
    ControllerState state_;
    // Serialises creating and destroying the window. Recursive because the window system may run
    // a hook of ours on this thread while we hold it.
    std::recursive_mutex window_mutex_;
};

// The companion window exists and the window system reports it visible.
bool actual_visibility(const shell::AppHandle& app);
// Runs reconcile later on the event-loop thread; failures go to standard error behind `reason`.
void schedule_presence_reconcile(const shell::AppHandle& app, std::string_view reason);

// ---- Commands and hooks ------------------------------------------------------------------------

// "Fenster '<label>' darf diesen Desktop-Companion-Befehl nicht ausführen."
std::expected<void, std::string> require_caller(std::string_view caller,
                                                std::initializer_list<std::string_view> allowed);
// Section "models", tab "connections" or "roles", identifiers of 1 to 128 characters, a known
// focus.
bool valid_settings_target(const command_dispatcher::ProviderSettingsTarget& target);
nlohmann::ordered_json settings_target_json(
    const command_dispatcher::ProviderSettingsTarget& target);

// `desktop_companion_open_main`; needs no controller of its own.
std::expected<nlohmann::ordered_json, std::string> open_main(
    const shell::AppHandle& app, std::string_view caller, bool open_presence,
    const std::optional<command_dispatcher::ProviderSettingsTarget>& target);
// Shows and focuses "main", optionally asks it for the Presence chat, collapses the companion and
// reconciles; "Desktop-Companion-Controller ist nicht initialisiert." without a controller. Off the
// event loop it never waits for the loop: the companion's share is posted there.
std::expected<nlohmann::ordered_json, std::string> activate_main_window(const shell::AppHandle& app,
                                                                        bool open_presence);

// Every window event of every window, and every page load of every web view.
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
void handle_global_page_load(shell::Window& window, const shell::PageLoad& load);

// The seven commands on the dispatcher, and the check that binds the controller.
void wire_commands(command_dispatcher::Operations& operations);
void add_state_checks(command_dispatcher::StateChecks& states);

}  // namespace orvel::desktop_companion
