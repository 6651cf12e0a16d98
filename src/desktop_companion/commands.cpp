// The desktop companion's outer surface: the seven commands the two pages call, the window and
// page-load hooks of both windows, and the activation of the main window. All on the loop thread.
#include <cstdio>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/common/try.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::desktop_companion {
namespace {

namespace cd = command_dispatcher;
using Unit = std::expected<void, std::string>;

constexpr std::string_view kNotVisibleAndReady =
    "Der Desktop Companion ist noch nicht sichtbar und bereit.";

// A string_view need not end in a null byte, so the length is passed as the precision, which
// printf requires to be an int.
void print(std::string_view message) {
    std::fprintf(stderr, "[desktop-companion] %.*s\n", static_cast<int>(message.size()),
                 message.data());
}

// Turns several collected failures into the one string an error result can carry. An empty list
// gives an empty string, so callers test the list itself to see whether anything failed.
std::string join(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& message : messages) {
        if (!out.empty()) out += ' ';
        out += message;
    }
    return out;
}

// Empty text counts as blank too, because the search then finds nothing and returns npos.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Plain range checks do not depend on the locale and are well defined for negative char values.
// The bytes of a UTF-8 umlaut are therefore refused.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts 1 to 128 characters with a letter or digit in front: "a.b-1" passes, while "-a", an
// empty text and 129 characters fail. Emptiness is tested first because front() needs a character.
bool valid_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128 || !ascii_alnum(text.front())) return false;
    for (char c : text.substr(1))
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Shows "main", then gives it the focus; failures joined by one blank.
Unit show_and_focus_main(const shell::AppHandle& app) {
    auto main = app.window(kMainLabel);
    if (!main) return std::unexpected("Main-Fenster ist nicht verfügbar.");
    // Focus is attempted even when showing failed, and both failures are reported together.
    std::vector<std::string> errors;
    if (auto shown = main->show(); !shown)
        errors.push_back("Main-Fenster konnte nicht gezeigt werden: " + shown.error().message);
    if (auto focused = main->set_focus(); !focused)
        errors.push_back("Main-Fenster konnte nicht fokussiert werden: " + focused.error().message);
    if (!errors.empty()) return std::unexpected(join(errors));
    return {};
}

}  // namespace

// The label must match one of the allowed ones exactly. The commands call this before they change
// state or touch a window, so a refused caller leaves nothing behind.
std::expected<void, std::string> require_caller(std::string_view caller,
                                                std::initializer_list<std::string_view> allowed) {
    for (auto label : allowed)
        if (caller == label) return {};
    return std::unexpected("Fenster '" + std::string(caller) +
                           "' darf diesen Desktop-Companion-Befehl nicht ausführen.");
}

bool valid_settings_target(const cd::ProviderSettingsTarget& target) {
    if (target.section != "models") return false;
    if (target.models_tab != "connections" && target.models_tab != "roles") return false;
    // A missing optional field is fine, but one that is present has to hold a valid value; an
    // empty connection id is refused, not treated as missing.
    if (target.connection_id && !valid_identifier(*target.connection_id)) return false;
    if (target.role && !valid_identifier(*target.role)) return false;
    if (target.focus && *target.focus != "key" && *target.focus != "role" &&
        *target.focus != "local" && *target.focus != "connection")
        return false;
    return true;
}

// Writes all five keys each time, with null for a missing optional, so the receiver need not tell
// an absent key from an empty one. ordered_json keeps them in the order set here.
nlohmann::ordered_json settings_target_json(const cd::ProviderSettingsTarget& target) {
    const auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["section"] = target.section;
    out["modelsTab"] = target.models_tab;
    out["connectionId"] = optional(target.connection_id);
    out["role"] = optional(target.role);
    out["focus"] = optional(target.focus);
    return out;
}

// ---- commands --------------------------------------------------------------------------------

void DesktopCompanionController::set_main_hidden(bool hidden) {
    std::lock_guard lock(state_mutex_);
    state_.main_hidden = hidden;
}

// Drops the registration alone and keeps mode and ambient setting, unlike clear_main_policy, which
// resets all three.
void DesktopCompanionController::clear_main_registration() {
    std::lock_guard lock(state_mutex_);
    state_.main_registration.reset();
}

// All three fields change under one lock, so no other holder of the mutex can see an old mode next
// to a cleared registration.
void DesktopCompanionController::clear_main_policy() {
    std::lock_guard lock(state_mutex_);
    state_.ambient_enabled = false;
    state_.mode = DesktopCompanionMode::off;
    state_.main_registration.reset();
}

Result DesktopCompanionController::register_main(const shell::AppHandle& app,
                                                 std::string_view caller, std::string_view mode,
                                                 bool ambient_enabled,
                                                 std::uint64_t protocol_version,
                                                 const std::string& build_id) {
    // Registration belongs to the main window alone; the companion announces itself through
    // register_ready and is measured against what is stored here.
    ORVEL_TRY(require_caller(caller, {kMainLabel}));
    const DesktopCompanionMode parsed = parse_mode(mode);
    // A disabled companion is not an error for the page: the policy is cleared and the result of
    // the teardown is the answer.
    if (!enabled()) {
        clear_main_policy();
        return disable_and_destroy_window(app);
    }
    // Fails closed: the old policy is gone and the window torn down before the error is returned.
    // The teardown's own result is dropped so that the page hears about the protocol or build
    // mismatch.
    if (protocol_version != kProtocolVersion || blank(build_id)) {
        clear_main_policy();
        (void)disable_and_destroy_window(app);
        return std::unexpected("Desktop-Companion-Protokoll oder Build-ID ist ungültig.");
    }
    // A failed query counts as visible.
    bool main_hidden = false;
    // The window is queried before state_mutex_ is taken, so the lock is not held across a shell
    // call. A missing window also leaves the flag false.
    if (auto window = app.window(caller)) {
        auto visible = window->is_visible();
        main_hidden = visible && !*visible;
    }
    const Registration registration{build_id, kProtocolVersion};
    bool tear_down = false;
    {
        std::lock_guard lock(state_mutex_);
        // Must be worked out before main_registration is overwritten below, or the old main build
        // could no longer be compared. If the companion registered with build "A" and main now
        // reports "B", the window is torn down; a registration that does not exist yet does not
        // count as different.
        tear_down =
            (state_.main_registration && *state_.main_registration != registration) ||
            (state_.companion_registration && *state_.companion_registration != registration);
        state_.ambient_enabled = ambient_enabled;
        state_.mode = parsed;
        state_.main_hidden = main_hidden;
        state_.main_registration = registration;
    }
    // Runs with the lock released. If it fails, the new policy and registration are already
    // stored, but they are neither persisted nor reconciled by this call.
    if (tear_down) {
        if (auto torn = disable_and_destroy_window(app); !torn) return torn;
    }
    persist_runtime_copy();
    return reconcile(app);
}

Result DesktopCompanionController::set_policy(const shell::AppHandle& app, std::string_view caller,
                                              std::string_view mode, bool ambient_enabled) {
    // Parsed ahead of the caller check because the permission depends on the result: the companion
    // window may switch itself off, but only main may choose another mode.
    const DesktopCompanionMode parsed = parse_mode(mode);
    ORVEL_TRY(parsed == DesktopCompanionMode::off
                  ? require_caller(caller, {kMainLabel, kWindowLabel})
                  : require_caller(caller, {kMainLabel}));
    {
        std::lock_guard lock(state_mutex_);
        // While the feature is disabled, the stored values are false and off whatever was asked
        // for. enabled() is called with state_mutex_ held here and in cached_snapshot, so it must
        // stay callable under that lock.
        state_.ambient_enabled = enabled() && ambient_enabled;
        state_.mode = enabled() ? parsed : DesktopCompanionMode::off;
    }
    persist_runtime_copy();
    return reconcile(app);
}

Result DesktopCompanionController::snapshot_command(const shell::AppHandle& app,
                                                    std::string_view caller) {
    // Both windows may ask for the state; a window with another label gets an error instead of a
    // snapshot.
    ORVEL_TRY(require_caller(caller, {kMainLabel, kWindowLabel}));
    return snapshot(app);
}

// The companion's half of the handshake. Main has to register first: without a stored main
// registration, or with another build id or protocol version, the companion is refused and hidden.
Result DesktopCompanionController::register_ready(const shell::AppHandle& app,
                                                  std::string_view caller,
                                                  std::uint64_t protocol_version,
                                                  const std::string& build_id) {
    ORVEL_TRY(require_caller(caller, {kWindowLabel}));
    if (!enabled()) return snapshot(app);
    bool holds = false;
    {
        std::lock_guard lock(state_mutex_);
        const auto& main = state_.main_registration;
        // The comparison and the store share one lock, so main's registration cannot change
        // between them.
        holds = protocol_version == kProtocolVersion && main &&
                main->protocol_version == kProtocolVersion && build_id == main->build_id;
        if (holds) {
            state_.companion_registration = Registration{build_id, kProtocolVersion};
        } else {
            // A mismatch also discards an earlier successful registration, so a companion page
            // from another build does not go on counting as registered.
            state_.companion_registration.reset();
            state_.expanded = false;
        }
    }
    if (holds) return reconcile(app);
    // Hiding and syncing are best effort; their failures are dropped because the handshake error
    // is what the caller needs to see.
    if (auto window = app.window(kWindowLabel)) (void)window->hide();
    (void)sync_visibility_and_emit_inner(app, false);
    return std::unexpected("Desktop-Companion-Handshake passt nicht zum Main-Build.");
}

Result DesktopCompanionController::set_expanded(const shell::AppHandle& app,
                                                std::string_view caller, bool expanded) {
    ORVEL_TRY(require_caller(caller, {kWindowLabel}));
    if (!enabled()) return snapshot(app);
    bool ready = false, visible = false;
    {
        // Copies the two flags and releases the lock before the window is touched. They describe
        // this moment and may be outdated by the time the geometry is applied.
        std::lock_guard lock(state_mutex_);
        ready = is_ready(state_);
        visible = state_.last_visible;
    }
    auto window = app.window(kWindowLabel);
    // Expanding needs a ready, visible companion and an existing window. Collapsing has no such
    // condition, so the way back to the small form stays open in other states too.
    if (expanded) {
        if (!ready || !visible) return std::unexpected(std::string(kNotVisibleAndReady));
        if (!window) return std::unexpected("Das Desktop-Companion-Fenster existiert nicht.");
        ORVEL_TRY(apply_expanded_geometry(*window));
        return sync_visibility_and_emit_inner(app, false);
    }
    // Without a window there is nothing to resize, and the call only syncs the state.
    if (window) {
        // A window that could not be collapsed is hidden instead of being left at its large size.
        // The geometry error is returned, not the outcome of the clean-up.
        if (auto applied = apply_collapsed_geometry(*window); !applied) {
            (void)window->hide();
            (void)sync_visibility_and_emit_inner(app, false);
            return std::unexpected(applied.error());
        }
    }
    return sync_visibility_and_emit_inner(app, false);
}

Result DesktopCompanionController::start_drag(const shell::AppHandle& app,
                                              std::string_view caller) {
    ORVEL_TRY(require_caller(caller, {kWindowLabel}));
    bool movable = false;
    {
        std::lock_guard lock(state_mutex_);
        // An expanded companion cannot be dragged; it has to be collapsed first.
        movable = is_ready(state_) && state_.last_visible && !state_.expanded;
    }
    auto window = app.window(caller);
    if (!movable || !window)
        return std::unexpected(
            "Der Desktop Companion kann in diesem Zustand nicht verschoben werden.");
    if (auto started = window->start_dragging(); !started)
        return std::unexpected("Companion-Drag konnte nicht gestartet werden: " +
                               started.error().message);
    // A position that cannot be read is no error: this step is skipped, and Moved events update
    // the anchor as well.
    if (auto position = window->outer_position()) {
        ORVEL_TRY(update_anchor_from_position(*window, position->x, position->y));
    }
    return sync_visibility_and_emit_inner(app, false);
}

std::expected<nlohmann::ordered_json, std::string> open_main(
    const shell::AppHandle& app, std::string_view caller, bool open_presence,
    const std::optional<cd::ProviderSettingsTarget>& target) {
    ORVEL_TRY(require_caller(caller, {kWindowLabel}));
    // Checked before the main window is activated, so an invalid target has no visible effect.
    if (target && !valid_settings_target(*target))
        return std::unexpected("Invalid model settings target");
    // Any activation error ends the command here, and the settings event is not sent. The event
    // therefore follows only after main was shown and focused.
    auto activated = ORVEL_TRY(activate_main_window(app, open_presence));
    if (target) {
        if (!app.emit_to(kMainLabel, std::string(kOpenSettingsEvent),
                         shell::Json(settings_target_json(*target))))
            return std::unexpected("Model settings could not be opened");
    }
    return activated;
}

// Brings the companion in line once main has been shown. It does not stop at the first failure:
// the errors are returned as a list, and `snapshot` is filled in on both paths.
std::vector<std::string> DesktopCompanionController::settle_after_main_shown(
    const shell::AppHandle& app, DesktopCompanionSnapshot& snapshot) {
    std::vector<std::string> errors;
    // Set before collapse and reconcile, so that both work from main being visible.
    set_main_hidden(false);
    // A failed collapse hides the companion, yet reconcile below still runs and may add a second
    // error.
    if (auto collapsed = collapse(app); !collapsed) {
        errors.push_back(collapsed.error());
        if (auto window = app.window(kWindowLabel)) (void)window->hide();
        (void)sync_visibility_and_emit_inner(app, false);
    }
    if (auto reconciled = reconcile(app)) {
        snapshot = *reconciled;
    } else {
        errors.push_back(reconciled.error());
        // The parameter hides the method of the same name, hence the explicit this->. This fills
        // in the present state where reconcile gave none.
        snapshot = this->snapshot(app);
    }
    return errors;
}

// Uses the remembered last_visible instead of asking the window, which lets activate_main_window
// answer from a thread other than the loop.
DesktopCompanionSnapshot DesktopCompanionController::cached_snapshot() const {
    std::lock_guard lock(state_mutex_);
    return snapshot_from_state(enabled(), state_, state_.last_visible);
}

// Collects failures instead of stopping, so the presence event is sent and the companion settled
// even when main could not be shown or focused. Any collected error turns the whole result into a
// failure, though the steps that worked stay done.
std::expected<nlohmann::ordered_json, std::string> activate_main_window(const shell::AppHandle& app,
                                                                        bool open_presence) {
    std::vector<std::string> errors;
    if (auto shown = show_and_focus_main(app); !shown) errors.push_back(shown.error());
    if (open_presence) {
        if (auto sent = app.emit_to(kMainLabel, std::string(kOpenPresenceEvent)); !sent)
            errors.push_back("Presence-Open-Event konnte nicht gesendet werden: " +
                             sent.error().message);
    }
    auto controller = app.state<DesktopCompanionController>();
    // Comes after the window has been shown and the event sent, so a missing controller costs only
    // the companion's share and the success result.
    if (!controller) {
        errors.emplace_back("Desktop-Companion-Controller ist nicht initialisiert.");
        return std::unexpected(join(errors));
    }
    if (!app.is_loop_thread()) {
        // The supervisor calls in from its own threads while it holds locks that commands on the
        // event loop wait for: the companion's share runs on the loop later and nothing here waits
        // for the loop.
        auto posted = app.post([app, controller] {
            // The caller no longer waits for this work, so the snapshot is dropped and errors go
            // to stderr.
            DesktopCompanionSnapshot ignored;
            for (const auto& error : controller->settle_after_main_shown(app, ignored))
                print(error);
        });
        if (!posted) errors.push_back(posted.error().message);
        if (!errors.empty()) return std::unexpected(join(errors));
        // May describe the state from before the posted work has run, for example with main still
        // marked as hidden.
        return controller->cached_snapshot().to_json();
    }
    DesktopCompanionSnapshot snapshot;
    // Fills `snapshot` as a side effect, so it must run before the conversion to JSON below.
    for (auto& error : controller->settle_after_main_shown(app, snapshot))
        errors.push_back(std::move(error));
    if (!errors.empty()) return std::unexpected(join(errors));
    return snapshot.to_json();
}

// ---- hooks -----------------------------------------------------------------------------------

void DesktopCompanionController::handle_main_event(const shell::AppHandle& app,
                                                   shell::Window& window,
                                                   shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    if (event.kind == Kind::CloseRequested) {
        // Closing main only hides it. The window has to survive, because show_and_focus_main looks
        // it up again and cannot create a new one.
        event.prevent_close();
        bool hidden = false;
        // Main counts as hidden only when hide() succeeded and the window then reports that it is
        // not visible. A failed call or query leaves it counted as visible.
        if (window.hide()) {
            auto visible = window.is_visible();
            hidden = visible && !*visible;
        }
        {
            std::lock_guard lock(state_mutex_);
            state_.main_hidden = hidden;
        }
    } else if (event.kind == Kind::Focused && event.focused) {
        // A window that gains focus is in use, so this clears the flag even when main was brought
        // back by some way other than activate_main_window.
        std::lock_guard lock(state_mutex_);
        state_.main_hidden = false;
    } else {
        // Other events, a loss of focus included, leave main's state alone and skip the reconcile
        // below.
        return;
    }
    // Runs after the lock is released. An event has no caller to answer, so a failure is only
    // printed.
    if (auto done = reconcile(app); !done) print(done.error());
}

void DesktopCompanionController::handle_companion_event(const shell::AppHandle& app,
                                                        shell::Window& window,
                                                        shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    // Collapse, then reconcile; on a failure the companion is hidden rather than left half-done.
    const auto collapse_and_reconcile = [&] {
        std::optional<std::string> failure;
        // Reconcile runs only after a successful collapse, so at most one failure is kept.
        if (auto collapsed = collapse(app); !collapsed) {
            failure = collapsed.error();
        } else if (auto done = reconcile(app); !done) {
            failure = done.error();
        }
        if (!failure) return;
        print(*failure);
        (void)window.hide();
        (void)sync_visibility_and_emit_inner(app, false);
    };
    switch (event.kind) {
        // Takes the reported position over as the new anchor. Nothing is synced or reconciled for
        // a move.
        case Kind::Moved:
            if (auto updated =
                    update_anchor_from_position(window, event.position.x, event.position.y);
                !updated)
                print(updated.error());
            return;
        case Kind::CloseRequested:
            // A close request folds the companion up; without this call the window would go away
            // and raise Destroyed instead.
            event.prevent_close();
            collapse_and_reconcile();
            return;
        case Kind::Focused: {
            // Only losing the focus matters: an expanded companion folds up when the user turns to
            // something else, and a collapsed one stays as it is.
            if (event.focused) return;
            bool expanded = false;
            {
                // The flag is copied in its own scope so that the lock is free again before
                // collapse_and_reconcile starts.
                std::lock_guard lock(state_mutex_);
                expanded = state_.expanded;
            }
            if (expanded) collapse_and_reconcile();
            return;
        }
        case Kind::ScaleFactorChanged: {
            bool expanded = false;
            {
                std::lock_guard lock(state_mutex_);
                expanded = state_.expanded;
            }
            // Applies the geometry of the present form again for the new scale, so a change of
            // monitor neither expands nor collapses the companion.
            auto applied =
                expanded ? apply_expanded_geometry(window) : apply_collapsed_geometry(window);
            if (!applied) print(applied.error());
            return;
        }
        case Kind::Destroyed:
            handle_destroyed(app);
            return;
        // Named although it does nothing, so the switch lists it openly and the compiler can warn
        // about a kind added later.
        case Kind::Resized:
            return;
    }
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    const auto app = window.app();
    // Done for each destroyed window, whatever its label, and before the controller lookup, so the
    // presence turn is marked even when there is no controller.
    if (event.kind == shell::WindowEvent::Kind::Destroyed) {
        presence_turn::mark_lifecycle_uncertain(
            app, window.label(), presence_turn::PresenceTurnUncertainReason::window_destroyed);
    }
    auto controller = app.state<DesktopCompanionController>();
    if (!controller) return;
    // Events of windows with any other label end here without effect.
    if (window.label() == kMainLabel) {
        controller->handle_main_event(app, window, event);
    } else if (window.label() == kWindowLabel) {
        controller->handle_companion_event(app, window, event);
    }
}

void handle_global_page_load(shell::Window& window, const shell::PageLoad& load) {
    // Reacts when main starts loading a page, not when it finishes, so the old page's registration
    // is gone before the new page can register.
    if (window.label() != kMainLabel || load.phase != shell::PageLoad::Phase::Started) return;
    const auto app = window.app();
    presence_turn::mark_lifecycle_uncertain(
        app, kMainLabel, presence_turn::PresenceTurnUncertainReason::page_reload);
    auto controller = app.state<DesktopCompanionController>();
    if (!controller) return;
    // Only the registration is dropped; mode and ambient setting stay until the new page calls
    // register_main. Clearing comes before the teardown, so main is unregistered even if
    // destroying the window fails.
    controller->clear_main_registration();
    if (auto torn = controller->disable_and_destroy_window(app); !torn)
        print("Main-Reload konnte nicht fail-closed werden: " + torn.error());
}

// ---- wiring ----------------------------------------------------------------------------------

namespace {

// Gives the controller commands one answer format: the snapshot as JSON, or the error text wrapped
// for the dispatcher.
cd::Outcome answer(const Result& result) {
    if (!result) return std::unexpected(cd::ErrorValue(result.error()));
    return result->to_json();
}

using Body = std::function<Result(DesktopCompanionController&, const shell::AppHandle&,
                                  const cd::Invocation&)>;

// Wraps a controller method as a dispatcher operation. The controller is looked up at each call
// and not at wiring time, so commands can be wired before it exists; until then they answer with
// an error.
cd::Operation with_controller(Body body) {
    return [body = std::move(body)](const cd::Invocation& inv) -> cd::Outcome {
        if (inv.app == nullptr)
            return std::unexpected(cd::ErrorValue(
                std::string("Desktop-Companion-Controller ist nicht initialisiert.")));
        auto controller = inv.app->state<DesktopCompanionController>();
        if (!controller)
            return std::unexpected(cd::ErrorValue(
                std::string("Desktop-Companion-Controller ist nicht initialisiert.")));
        return answer(body(*controller, *inv.app, inv));
    };
}

}  // namespace

// The command names and argument keys are the contract with the pages and must change together
// with them.
void wire_commands(cd::Operations& operations) {
    operations.wire("desktop_companion_register_main",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        // The window label comes from the invocation's caller data, not from the
                        // page's arguments. require_caller depends on that, and the wirings below
                        // do the same.
                        return c.register_main(app, inv.caller.window_label, inv.args.text("mode"),
                                               inv.args.boolean("ambientEnabled"),
                                               inv.args.number("protocolVersion"),
                                               inv.args.text("buildId"));
                    }));
    operations.wire("desktop_companion_set_policy",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        return c.set_policy(app, inv.caller.window_label, inv.args.text("mode"),
                                            inv.args.boolean("ambientEnabled"));
                    }));
    operations.wire("desktop_companion_snapshot",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        return c.snapshot_command(app, inv.caller.window_label);
                    }));
    operations.wire("desktop_companion_register_ready",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        return c.register_ready(app, inv.caller.window_label,
                                                inv.args.number("protocolVersion"),
                                                inv.args.text("buildId"));
                    }));
    operations.wire("desktop_companion_set_expanded",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        return c.set_expanded(app, inv.caller.window_label,
                                              inv.args.boolean("expanded"));
                    }));
    operations.wire("desktop_companion_start_drag",
                    with_controller([](auto& c, const auto& app, const cd::Invocation& inv) {
                        return c.start_drag(app, inv.caller.window_label);
                    }));
    // Binds no controller: it activates the main window, which reports a missing one itself.
    operations.wire("desktop_companion_open_main", [](const cd::Invocation& inv) -> cd::Outcome {
        // This operation is not wrapped by with_controller, so it has to test the app pointer
        // itself before dereferencing it.
        if (inv.app == nullptr)
            return std::unexpected(
                cd::ErrorValue(std::string("Main-Fenster ist nicht verfügbar.")));
        // The settings target is optional; without one the command just activates main and sends
        // no settings event.
        auto result = open_main(*inv.app, inv.caller.window_label, inv.args.boolean("openPresence"),
                                inv.args.settings_target("settingsTarget"));
        if (!result) return std::unexpected(cd::ErrorValue(result.error()));
        return *result;
    });
}

// Pairs the controller type with its StateType value; it is the same type that the hooks and
// commands here look up through app.state.
void add_state_checks(cd::StateChecks& states) {
    states.add<DesktopCompanionController>(cd::StateType::DesktopCompanionController);
}

}  // namespace orvel::desktop_companion
