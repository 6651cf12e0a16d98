// The controller: its state, the policy rule, the window's creation and tear-down, the visibility
// event and the geometry steps that touch the window. Runs on the event-loop thread; the state
// lock is never held while the window system or the Presence turn machine is asked.
#include <cstdio>

#include "orvel/common/try.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel::desktop_companion {
namespace {

using Unit = std::expected<void, std::string>;

// Puts one space between messages, with none before the first, so {"A", "B"} becomes "A B". An
// empty list gives an empty string.
std::string join(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& message : messages) {
        if (!out.empty()) out += ' ';
        out += message;
    }
    return out;
}

std::string_view horizontal_name(HorizontalAnchor anchor) {
    return anchor == HorizontalAnchor::left ? "left" : "right";
}
std::string_view vertical_name(VerticalAnchor anchor) {
    return anchor == VerticalAnchor::top ? "top" : "bottom";
}

// The view need not end in a null byte, so its length is passed as the precision, which printf
// expects as an int.
void print(std::string_view message) {
    std::fprintf(stderr, "[desktop-companion] %.*s\n", static_cast<int>(message.size()),
                 message.data());
}

// Defines the read-only surface global before any script of the page runs.
constexpr std::string_view kSurfaceScript =
    "Object.defineProperty(window, '__QEL_SURFACE__', {value: 'desktop-companion', "
    "configurable: false, enumerable: true, writable: false});";

// One reading of the monitors for a layout calculation. An empty primary means no primary monitor
// was reported, which is not an error.
struct Monitors {
    std::vector<MonitorArea> areas;
    std::optional<MonitorArea> primary;
};

std::expected<Monitors, std::string> read_monitors(const shell::Window& window) {
    auto areas = ORVEL_TRY(monitor_areas(window));
    auto primary = ORVEL_TRY(primary_monitor_area(window));
    return Monitors{std::move(areas), std::move(primary)};
}

}  // namespace

// Matching is exact and case-sensitive. Anything unknown, including "Always" or an empty text,
// falls back to off, so a bad value cannot turn the companion on.
DesktopCompanionMode parse_mode(std::string_view text) {
    if (text == "always") return DesktopCompanionMode::always;
    if (text == "when_hidden") return DesktopCompanionMode::when_hidden;
    return DesktopCompanionMode::off;
}

std::string_view mode_name(DesktopCompanionMode mode) {
    switch (mode) {
        case DesktopCompanionMode::when_hidden:
            return "when_hidden";
        case DesktopCompanionMode::always:
            return "always";
        case DesktopCompanionMode::off:
            break;
    }
    return "off";
}

// Both pages must have registered with this program's protocol version and the same build id.
// reconcile relies on this before it shows the window, including in the recovery case.
bool is_ready(const ControllerState& state) {
    const auto& main = state.main_registration;
    const auto& companion = state.companion_registration;
    if (!main || !companion) return false;
    if (main->protocol_version != kProtocolVersion ||
        companion->protocol_version != kProtocolVersion)
        return false;
    if (main->build_id != companion->build_id) return false;
    // Two equal ids are not enough: if both are empty or just whitespace, such as "  ", no other
    // character is found and the result is false.
    return main->build_id.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

nlohmann::ordered_json DesktopCompanionSnapshot::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["supported"] = supported;
    out["mode"] = mode_name(mode);
    out["ambientEnabled"] = ambient_enabled;
    out["visible"] = visible;
    out["expanded"] = expanded;
    out["ready"] = ready;
    out["protocolVersion"] = protocol_version;
    out["buildId"] = build_id;
    out["horizontalAnchor"] = horizontal_name(horizontal_anchor);
    out["verticalAnchor"] = vertical_name(vertical_anchor);
    return out;
}

// Works on the state passed in and takes no lock, so callers that pass state_ hold the state lock
// around the call. When enabled is false, mode reads off and the flags read false, whatever the
// state holds; build id and anchors are still passed through.
DesktopCompanionSnapshot snapshot_from_state(bool enabled, const ControllerState& state,
                                             bool visible) {
    DesktopCompanionSnapshot snapshot;
    snapshot.supported = enabled;
    snapshot.mode = enabled ? state.mode : DesktopCompanionMode::off;
    snapshot.ambient_enabled = enabled && state.ambient_enabled;
    snapshot.visible = enabled && visible;
    // The stored expanded flag counts only while the window is visible, so a hidden window is
    // reported as not expanded even if the flag is still set.
    snapshot.expanded = enabled && state.expanded && visible;
    snapshot.ready = enabled && is_ready(state);
    snapshot.build_id = state.main_registration ? state.main_registration->build_id : "";
    snapshot.horizontal_anchor = state.horizontal_anchor;
    snapshot.vertical_anchor = state.vertical_anchor;
    return snapshot;
}

// ---- creation --------------------------------------------------------------------------------

DesktopCompanionController::DesktopCompanionController(std::unique_ptr<StateWriter> writer,
                                                       std::optional<PersistedPlacement> placement)
    : writer_(std::move(writer)) {
    state_.placement = std::move(placement);
}

std::shared_ptr<DesktopCompanionController> DesktopCompanionController::create(
    const shell::AppHandle& app) {
    return create(app, Options{});
}

// The two failure paths still return a controller, but one without a writer and without a
// placement. Callers therefore get a usable object rather than null, and persist_runtime_copy does
// nothing on it.
std::shared_ptr<DesktopCompanionController> DesktopCompanionController::create(
    const shell::AppHandle& app, Options options) {
    // Registered before the steps that can fail, so the hook is present on the early returns too.
    // It looks the controller up when it runs, so it does not depend on the object built below.
    app.manage(std::make_shared<presence_turn::CompanionReconcileHook>(
        presence_turn::CompanionReconcileHook{schedule_presence_reconcile}));
    std::filesystem::path directory;
    if (options.config_dir) {
        directory = *options.config_dir;
    } else {
        auto resolved = shell::plugins::config_dir(app);
        if (!resolved) {
            print("Initialisierung deaktiviert: Konfigurationspfad nicht verfügbar: " +
                  resolved.error().message);
            return std::make_shared<DesktopCompanionController>(nullptr, std::nullopt);
        }
        directory = *resolved;
    }
    const auto path = directory / kStateFileName;
    // The stored placement is read before the worker for the same path is started, so the read
    // cannot meet a write from that worker.
    auto placement = read_placement(path);
    auto writer = spawn_persistence_worker(path, options.write_quiet);
    if (!writer) {
        print("Initialisierung deaktiviert: Companion-State-Worker konnte nicht starten: " +
              writer.error());
        return std::make_shared<DesktopCompanionController>(nullptr, std::nullopt);
    }
    return std::make_shared<DesktopCompanionController>(std::move(*writer), std::move(placement));
}

// Returns a copy made under the lock. It may be out of date as soon as the caller has it, and
// changing it has no effect on the controller.
ControllerState DesktopCompanionController::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// Takes the state lock itself, so call it after releasing that lock. The record is copied inside
// the lock and handed over outside it, which keeps the writer out of the locked section.
// Registrations, the expanded flag and the last centre are not stored.
void DesktopCompanionController::persist_runtime_copy() {
    if (!writer_) return;
    PersistedState record;
    {
        std::lock_guard lock(state_mutex_);
        record = PersistedState{1, state_.mode, state_.ambient_enabled, state_.placement};
    }
    writer_->send(std::move(record));
}

// ---- visibility ------------------------------------------------------------------------------

bool actual_visibility(const shell::AppHandle& app) {
    // A missing window and a failed visibility query both count as not visible.
    auto window = app.window(kWindowLabel);
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && *visible;
}

// Besides reading, this stores the visibility it found. A later sync with force false compares
// against that value, so it emits nothing unless the visibility has changed since this call.
DesktopCompanionSnapshot DesktopCompanionController::snapshot(const shell::AppHandle& app) {
    const bool visible = actual_visibility(app);
    std::lock_guard lock(state_mutex_);
    state_.last_visible = visible;
    return snapshot_from_state(enabled(), state_, visible);
}

// Compares the window's real visibility with the last recorded one and tells both pages when they
// differ, or when force is set. The snapshot is returned in either case, and failed emits are
// ignored.
DesktopCompanionSnapshot DesktopCompanionController::sync_visibility_and_emit_inner(
    const shell::AppHandle& app, bool force) {
    const bool visible = actual_visibility(app);
    DesktopCompanionSnapshot snapshot;
    bool changed = false;
    {
        // Comparing and storing happen under one lock, so two callers that see the same change
        // cannot both report it. The snapshot is built here too, so it matches the value just
        // stored.
        std::lock_guard lock(state_mutex_);
        changed = state_.last_visible != visible;
        state_.last_visible = visible;
        snapshot = snapshot_from_state(enabled(), state_, visible);
    }
    if (force || changed) {
        const auto payload = shell::Json(snapshot.to_json());
        (void)app.emit_to(kMainLabel, std::string(kVisibilityChangedEvent), payload);
        (void)app.emit_to(kWindowLabel, std::string(kVisibilityChangedEvent), payload);
    }
    return snapshot;
}

// Clears what belonged to the window that is gone: its registration and its expanded flag.
// Visibility is set to false without asking the window system, and just the main page is told,
// since the companion page no longer exists to receive it.
void DesktopCompanionController::handle_destroyed(const shell::AppHandle& app) {
    DesktopCompanionSnapshot snapshot;
    bool was_visible = false;
    {
        std::lock_guard lock(state_mutex_);
        // The old value must be read before it is overwritten. After disable_and_destroy_window
        // has hidden the window and synced, it is already false, so the main page does not get a
        // second event.
        was_visible = state_.last_visible;
        state_.last_visible = false;
        state_.companion_registration.reset();
        state_.expanded = false;
        snapshot = snapshot_from_state(enabled(), state_, false);
    }
    if (was_visible) {
        (void)app.emit_to(kMainLabel, std::string(kVisibilityChangedEvent),
                          shell::Json(snapshot.to_json()));
    }
}

// The loading page has not registered yet, so the old registration is dropped. is_ready then stays
// false, and reconcile keeps the window hidden until a new registration is in place. The sync is
// forced because ready and expanded may have changed even if visibility did not.
void DesktopCompanionController::handle_page_load_started(const shell::AppHandle& app) {
    {
        std::lock_guard lock(state_mutex_);
        state_.companion_registration.reset();
        state_.expanded = false;
    }
    if (auto window = app.window(kWindowLabel)) {
        if (auto hidden = window->hide(); !hidden)
            print("Reload konnte nicht sofort verborgen werden: " + hidden.error().message);
    }
    (void)sync_visibility_and_emit_inner(app, true);
}

// ---- the policy rule -------------------------------------------------------------------------

Result DesktopCompanionController::reconcile(const shell::AppHandle& app) {
    // True only when both pages have registered and the registrations differ. A page that has not
    // registered yet is not a mismatch.
    const auto mismatch = [this] {
        std::lock_guard lock(state_mutex_);
        const auto& main = state_.main_registration;
        const auto& companion = state_.companion_registration;
        return main && companion && *main != *companion;
    };
    if (mismatch()) {
        auto torn = disable_and_destroy_window(app);
        if (!torn) return torn;
        // A completed tear-down cleared the companion registration, so the check is now false and
        // a fresh window can be made below. If the tear-down was refused because of a running
        // turn, the registration remains, the mismatch persists, and this run ends with the window
        // hidden.
        if (mismatch()) return torn;
    }

    // A companion turn left uncertain can only be recovered by the companion page, so it is shown
    // whatever the mode; otherwise both chats stay blocked for the rest of the session.
    const bool recovery = presence_turn::companion_requires_recovery_surface(app);
    bool wanted = false;
    {
        std::lock_guard lock(state_mutex_);
        // Decides whether the window exists, not whether it shows. In mode when_hidden with the
        // main window visible, it is still created and kept hidden, so its page can load and
        // register ahead of time. Recovery bypasses registration, ambient flag and mode, but not
        // enabled().
        wanted = enabled() && (recovery || (state_.main_registration && state_.ambient_enabled &&
                                            state_.mode != DesktopCompanionMode::off));
    }
    if (!wanted) return disable_and_destroy_window(app);

    ORVEL_TRY(ensure_window(app));

    bool shown = false;
    {
        std::lock_guard lock(state_mutex_);
        // For example, with ambient on and mode when_hidden, the result is false while main_hidden
        // is false and turns true once it is set. With mode always, main_hidden makes no
        // difference.
        const bool by_policy = state_.ambient_enabled && state_.mode != DesktopCompanionMode::off &&
                               (state_.mode == DesktopCompanionMode::always || state_.main_hidden);
        // A newly created window has no registration yet, so this is false and the window stays
        // hidden until a later reconcile finds the page ready.
        shown = enabled() && is_ready(state_) && (by_policy || recovery);
    }

    std::optional<std::string> failure;
    if (auto window = app.window(kWindowLabel)) {
        bool expanded = false;
        {
            std::lock_guard lock(state_mutex_);
            expanded = state_.expanded;
        }
        if (shown) {
            Unit geometry;
            // An open panel is skipped because the collapse would shrink it and clear the expanded
            // flag. The untouched geometry value counts as success, so the code goes on to the
            // visibility check.
            if (!expanded) geometry = apply_collapsed_geometry(*window);
            if (!geometry) {
                (void)window->hide();
                failure = geometry.error();
            } else if (auto visible = window->is_visible(); !visible) {
                failure = "Companion-Sichtbarkeit konnte nicht geprüft werden: " +
                          visible.error().message;
            } else if (!*visible) {
                if (auto showed = window->show(); !showed)
                    failure = "Companion konnte nicht gezeigt werden: " + showed.error().message;
            }
        } else {
            // Collapsing before hiding means the window comes back as the avatar. Hiding is
            // attempted even if the collapse failed, and a hide error takes precedence over a
            // geometry error.
            auto geometry = apply_collapsed_geometry(*window);
            if (auto hidden = window->hide(); !hidden) {
                failure = "Companion konnte nicht verborgen werden: " + hidden.error().message;
            } else if (!geometry) {
                failure = geometry.error();
            }
        }
    }
    // Runs before the failure is returned, so the pages learn the window's real visibility even
    // when a step above went wrong.
    auto snapshot = sync_visibility_and_emit_inner(app, false);
    if (failure) return std::unexpected(*failure);
    return snapshot;
}

// The first check avoids the lock in the usual case. The second is needed because another caller
// may have created the window while this one waited; without it, two windows with the same label
// could be requested.
Unit DesktopCompanionController::ensure_window(const shell::AppHandle& app) {
    if (app.window(kWindowLabel)) return {};
    std::lock_guard window_lock(window_mutex_);
    if (app.window(kWindowLabel)) return {};
    ORVEL_TRY(create_window(app));
    return {};
}

// Called by ensure_window with the window lock held. The window starts invisible and unfocused;
// reconcile shows it later, once the page is ready.
std::expected<shell::Window, std::string> DesktopCompanionController::create_window(
    const shell::AppHandle& app) {
    auto main = app.configured_window(kMainLabel);
    if (!main) return std::unexpected("Main-Window-Konfiguration fehlt.");
    shell::WindowConfig config;
    config.label = std::string(kWindowLabel);
    // Both windows load the same address, so the page tells them apart by the surface global set
    // through the init script below.
    config.url = main->url;
    config.title = app.product_name().empty() ? "Desktop Companion"
                                              : app.product_name() + " Desktop Companion";
    config.inner_size = shell::LogicalSize{kAvatarLogical, kAvatarLogical};
    config.create_at_start = false;
    config.visible = false;
    config.decorations = false;
    config.transparent = true;
    config.shadow = false;
    config.always_on_top = true;
    config.all_workspaces = true;
    config.skip_taskbar = true;
    config.resizable = false;
    config.minimizable = false;
    config.maximizable = false;
    config.focused = false;
    config.focusable = true;
    config.init_scripts.emplace_back(kSurfaceScript);
    // Captures nothing and finds the controller through the app when it runs. The handler
    // therefore neither extends the controller's lifetime nor holds a pointer that could outlive
    // it.
    config.on_page_load = [](shell::Window& window, const shell::PageLoad& load) {
        if (load.phase != shell::PageLoad::Phase::Started) return;
        const auto owner = window.app();
        presence_turn::mark_lifecycle_uncertain(
            owner, kWindowLabel, presence_turn::PresenceTurnUncertainReason::page_reload);
        if (auto controller = owner.state<DesktopCompanionController>())
            controller->handle_page_load_started(owner);
    };
    auto window = app.create_window(std::move(config));
    if (!window)
        return std::unexpected("Companion-Fenster konnte nicht erzeugt werden: " +
                               window.error().message);
    ORVEL_TRY(restore_collapsed_geometry(*window));
    return *window;
}

// Hides and destroys the window, unless the turn machine refuses. Errors are collected rather than
// returned at once, so a failed hide does not prevent the destroy or the closing call to the turn
// machine.
Result DesktopCompanionController::disable_and_destroy_window(const shell::AppHandle& app) {
    // Held to the end so ensure_window cannot create a new window halfway through the tear-down.
    // The state lock is taken inside it, so code holding the state lock must not wait for this
    // one.
    std::lock_guard window_lock(window_mutex_);
    std::vector<std::string> errors;
    DesktopCompanionSnapshot last;
    const int shutdown = presence_turn::begin_companion_window_shutdown(app);
    if (shutdown != 0) {
        // The companion holds a turn: the window stays, hidden, and keeps its registration.
        if (auto window = app.window(kWindowLabel)) {
            if (auto hidden = window->hide(); !hidden)
                errors.push_back("Companion konnte nicht verborgen werden: " +
                                 hidden.error().message);
        }
        last = sync_visibility_and_emit_inner(app, false);
    } else {
        {
            // Cleared before the first sync, so an event sent from there already reports the
            // companion as not ready and not expanded.
            std::lock_guard lock(state_mutex_);
            state_.companion_registration.reset();
            state_.expanded = false;
        }
        if (auto window = app.window(kWindowLabel)) {
            if (auto hidden = window->hide(); !hidden)
                errors.push_back("Companion konnte nicht verborgen werden: " +
                                 hidden.error().message);
            (void)sync_visibility_and_emit_inner(app, false);
            if (auto destroyed = window->destroy(); !destroyed)
                errors.push_back("Companion konnte nicht beendet werden: " +
                                 destroyed.error().message);
        }
        // Supplies the returned snapshot, also when there was no window. If the sync after hiding
        // already reported the change, this one emits nothing.
        last = sync_visibility_and_emit_inner(app, false);
        presence_turn::end_companion_window_shutdown(app);
    }
    if (!errors.empty()) return std::unexpected(join(errors));
    return last;
}

// Posts the work to the event loop instead of running it in the caller. No caller waits for the
// outcome, so failures go to stderr.
void schedule_presence_reconcile(const shell::AppHandle& app, std::string_view reason) {
    // The lambda runs later, when the text behind the view may be gone, so it keeps its own copy
    // of reason as well as of app.
    auto posted = app.post([app, reason = std::string(reason)] {
        auto controller = app.state<DesktopCompanionController>();
        if (!controller) return;
        if (auto done = controller->reconcile(app); !done)
            print(reason + " fehlgeschlagen: " + done.error());
    });
    if (!posted)
        print(std::string(reason) + " konnte nicht eingeplant werden: " + posted.error().message);
}

// ---- geometry on the window ------------------------------------------------------------------

std::expected<std::vector<MonitorArea>, std::string> monitor_areas(const shell::Window& window) {
    std::vector<MonitorArea> areas;
    for (const auto& monitor : window.app().monitors()) {
        areas.push_back(MonitorArea{
            monitor.name.empty() ? std::nullopt : std::optional<std::string>(monitor.name),
            monitor.scale_factor, monitor.work_area_position.x, monitor.work_area_position.y,
            static_cast<std::uint32_t>(std::max(0, monitor.work_area_size.width)),
            static_cast<std::uint32_t>(std::max(0, monitor.work_area_size.height))});
    }
    return areas;
}

std::expected<std::optional<MonitorArea>, std::string> primary_monitor_area(
    const shell::Window& window) {
    auto monitor = window.app().primary_monitor();
    // No primary monitor is a successful, empty result, so the layout functions receive that case
    // instead of an error.
    if (!monitor) return std::optional<MonitorArea>{};
    return std::optional<MonitorArea>(MonitorArea{
        monitor->name.empty() ? std::nullopt : std::optional<std::string>(monitor->name),
        monitor->scale_factor, monitor->work_area_position.x, monitor->work_area_position.y,
        static_cast<std::uint32_t>(std::max(0, monitor->work_area_size.width)),
        static_cast<std::uint32_t>(std::max(0, monitor->work_area_size.height))});
}

// Turns the stored placement into a centre for the monitors present now, then lets
// apply_collapsed_geometry do the window work. The centre must be stored first, because that
// method reads it from the state.
Unit DesktopCompanionController::restore_collapsed_geometry(const shell::Window& window) {
    const auto monitors = ORVEL_TRY(read_monitors(window));
    std::optional<PersistedPlacement> placement;
    {
        std::lock_guard lock(state_mutex_);
        placement = state_.placement;
    }
    const auto centre =
        ORVEL_TRY(geometry::restored_center(monitors.areas, monitors.primary, placement));
    {
        std::lock_guard lock(state_mutex_);
        state_.last_center = centre;
        state_.expanded = false;
    }
    return apply_collapsed_geometry(window);
}

// Derives the layout from the last centre, records it, then sizes and moves the window. It locks
// the state several times, also through persist_runtime_copy, so the caller must not hold the
// state lock.
Unit DesktopCompanionController::apply_collapsed_geometry(const shell::Window& window) {
    const auto monitors = ORVEL_TRY(read_monitors(window));
    std::optional<Point> last_center;
    {
        std::lock_guard lock(state_mutex_);
        last_center = state_.last_center;
    }
    const auto layout =
        ORVEL_TRY(geometry::collapsed_layout(monitors.areas, monitors.primary, last_center));
    {
        // The state changes before the window does. If a window call below fails, these values
        // stay in memory, but this call does not send them to the writer.
        std::lock_guard lock(state_mutex_);
        state_.last_center = layout.center;
        state_.expanded = false;
        state_.placement = layout.placement;
    }
    if (auto sized = window.set_inner_size({kAvatarLogical, kAvatarLogical}); !sized)
        return std::unexpected("Companion konnte nicht kollabiert werden: " +
                               sized.error().message);
    if (auto moved = window.set_outer_position({layout.corner.x, layout.corner.y}); !moved)
        return std::unexpected("Companion-Position konnte nicht gesetzt werden: " +
                               moved.error().message);
    if (auto focusable = window.set_focusable(true); !focusable)
        return std::unexpected("Companion-Fokusmodus konnte nicht gesetzt werden: " +
                               focusable.error().message);
    persist_runtime_copy();
    return {};
}

// Opens the panel around the last centre. If a window step fails, it returns to the collapsed form
// and reports the first error, not one from the way back.
Unit DesktopCompanionController::apply_expanded_geometry(const shell::Window& window) {
    const auto monitors = ORVEL_TRY(read_monitors(window));
    std::optional<Point> last_center;
    {
        std::lock_guard lock(state_mutex_);
        last_center = state_.last_center;
    }
    const auto layout =
        ORVEL_TRY(geometry::expanded_layout(monitors.areas, monitors.primary, last_center));
    {
        std::lock_guard lock(state_mutex_);
        state_.last_center = layout.center;
        // Set before the window is resized and moved, so a call to update_anchor_from_position
        // during those steps returns early and does not take the panel's corner for the avatar's.
        state_.expanded = true;
        state_.horizontal_anchor = layout.horizontal;
        state_.vertical_anchor = layout.vertical;
        state_.placement = layout.placement;
    }
    std::optional<std::string> failure;
    // The chain stops at the first failure, so focus is requested only after the size and position
    // were accepted.
    if (auto focusable = window.set_focusable(true); !focusable) {
        failure = "Companion-Fokusmodus konnte nicht gesetzt werden: " + focusable.error().message;
    } else if (auto sized = window.set_inner_size(layout.inner_size); !sized) {
        failure = "Companion-Panel konnte nicht vergrößert werden: " + sized.error().message;
    } else if (auto moved = window.set_outer_position({layout.corner.x, layout.corner.y}); !moved) {
        failure = "Companion-Panel konnte nicht positioniert werden: " + moved.error().message;
    } else if (auto focused = window.set_focus(); !focused) {
        failure = "Companion-Panel konnte nicht fokussiert werden: " + focused.error().message;
    }
    if (!failure) {
        persist_runtime_copy();
        return {};
    }
    {
        // apply_collapsed_geometry clears this flag too, but only after it has read the monitors
        // and found a layout. Clearing it here covers a failure in those earlier steps.
        std::lock_guard lock(state_mutex_);
        state_.expanded = false;
    }
    // If collapsing fails as well, the window is hidden rather than left half changed.
    if (!apply_collapsed_geometry(window)) (void)window.hide();
    return std::unexpected(*failure);
}

// Takes the window's new outer corner, stores the centre and placement that result from it, and
// saves them. If the layout gives a different corner, the window is moved there.
Unit DesktopCompanionController::update_anchor_from_position(const shell::Window& window,
                                                             std::int32_t x, std::int32_t y) {
    {
        std::lock_guard lock(state_mutex_);
        if (state_.expanded) return {};  // moving the panel leaves the avatar's place alone
    }
    const auto monitors = ORVEL_TRY(read_monitors(window));
    const auto layout =
        ORVEL_TRY(geometry::moved_layout(monitors.areas, monitors.primary, Point{x, y}));
    {
        std::lock_guard lock(state_mutex_);
        state_.last_center = layout.center;
        state_.placement = layout.placement;
    }
    // An accepted position needs no further window call. If the move to the corrected corner
    // fails, the function returns before saving, though the state already holds the new placement.
    if (layout.corner != Point{x, y}) {
        if (auto moved = window.set_outer_position({layout.corner.x, layout.corner.y}); !moved)
            return std::unexpected("Companion konnte nicht in den Monitor geklemmt werden: " +
                                   moved.error().message);
    }
    persist_runtime_copy();
    return {};
}

// Without a window there is no geometry to apply, so clearing the flag is enough and counts as
// success.
Unit DesktopCompanionController::collapse(const shell::AppHandle& app) {
    if (auto window = app.window(kWindowLabel)) return apply_collapsed_geometry(*window);
    std::lock_guard lock(state_mutex_);
    state_.expanded = false;
    return {};
}

}  // namespace orvel::desktop_companion
