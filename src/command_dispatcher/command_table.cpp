/*
 * Holds the fixed description of the commands the web views can call: name, mode, argument list
 * and error style, one row per command. Rows are put together from small reusable Argument
 * constants gathered into arrays, and a row refers to its array through a span, so arrays and
 * table need static storage. The dispatcher fetches a row with find_command, binds the arguments
 * in their listed order, and lets the mode decide between running at once and running in a task.
 * Nothing here changes at run time.
 */
#include <algorithm>
#include <array>

#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace orvel::command_dispatcher {
namespace {

constexpr Argument app{ArgSource::app, "app"};
constexpr Argument window{ArgSource::window, "window"};

// States are told apart by type, as each one made here has the same key, "state". A second state
// in one list needs a key of its own, as sidecar has in a_ulko_task; otherwise an error naming
// command and key could mean either.
constexpr Argument state(StateType type) {
    return Argument{ArgSource::state, "state", ArgKind::text, type};
}
// The key is kept as a view and not copied, so pass a string literal. Operations read the value
// back under the same spelling, for example number("generation").
constexpr Argument json(std::string_view key, ArgKind kind) {
    return Argument{ArgSource::json, key, kind};
}

constexpr Argument app_lock = state(StateType::AppLockController);
constexpr Argument companion = state(StateType::DesktopCompanionController);
constexpr Argument presence = state(StateType::PresenceTurnController);
constexpr Argument capture = state(StateType::CaptureRuntime);
constexpr Argument import_state = state(StateType::CompanionImportState);
constexpr Argument sidecar_as_state = state(StateType::SidecarState);
constexpr Argument sidecar{ArgSource::state, "sidecar", ArgKind::text, StateType::SidecarState};
constexpr Argument tray{ArgSource::state, "tray", ArgKind::text, StateType::OrvelTrayMenu};

constexpr Argument lease_id = json("leaseId", ArgKind::text);
constexpr Argument locale = json("locale", ArgKind::text);
constexpr Argument operation_id = json("operationId", ArgKind::text);
// BoundValue has std::uint64_t as its one integer type, so the width is stated only by the kind;
// operations read u8, u32 and u64 alike through Arguments::number.
constexpr Argument generation = json("generation", ArgKind::u64);
constexpr Argument session_id = json("sessionId", ArgKind::text);
constexpr Argument preview_handle = json("previewHandle", ArgKind::text);
constexpr Argument protocol_version = json("protocolVersion", ArgKind::u32);
constexpr Argument build_id = json("buildId", ArgKind::text);
constexpr Argument mode = json("mode", ArgKind::text);
constexpr Argument ambient = json("ambientEnabled", ArgKind::boolean);

// Argument lists, one per distinct shape.
constexpr std::array a_window_lock{window, app_lock};
// The order decides which error the caller sees: with the lock state unregistered and "enabled"
// missing, the state error is reported, because binding stops before it reaches the JSON keys.
constexpr std::array a_lock_configure{app,
                                      window,
                                      app_lock,
                                      json("enabled", ArgKind::boolean),
                                      json("autoLockMinutes", ArgKind::u8),
                                      locale};
constexpr std::array a_app_window_lock{app, window, app_lock};
constexpr std::array a_lock_unlock{app, window, app_lock, locale};
constexpr std::array a_register_main{app,     window,           companion, mode,
                                     ambient, protocol_version, build_id};
constexpr std::array a_set_policy{app, window, companion, mode, ambient};
constexpr std::array a_app_window_companion{app, window, companion};
constexpr std::array a_register_ready{app, window, companion, protocol_version, build_id};
constexpr std::array a_set_expanded{app, window, companion, json("expanded", ArgKind::boolean)};
constexpr std::array a_open_main{app, window, json("openPresence", ArgKind::boolean),
                                 json("settingsTarget", ArgKind::optional_settings_target)};
constexpr std::array a_acquire{app, window, presence, json("turnId", ArgKind::text),
                               json("baseRevision", ArgKind::u64)};
constexpr std::array a_heartbeat{app, window, presence, lease_id};
constexpr std::array a_complete{app, window, presence, lease_id,
                                json("reconciledRevision", ArgKind::u64)};
constexpr std::array a_mark_uncertain{app, window, presence, lease_id,
                                      json("reason", ArgKind::text)};
constexpr std::array a_recover{app, window, presence, lease_id,
                               json("observedRevision", ArgKind::u64)};
constexpr std::array a_app_window_presence{app, window, presence};
constexpr std::array a_app_window{app, window};
constexpr std::array a_sidecar_info{window, sidecar_as_state};
// Here the state comes after the JSON keys, unlike in the other lists that mix both: bad labels
// are reported even when the tray state is missing too.
constexpr std::array a_tray_labels{app, window, locale, json("labels", ArgKind::tray_labels), tray};
// Shared by a task command and a sync one, since the mode belongs to the row. A change here alters
// the arguments of both.
constexpr std::array a_import{app, window, import_state, preview_handle};
constexpr std::array a_import_state{app, window, import_state};
constexpr std::array a_remove_companion{app, window, import_state,
                                        json("companionId", ArgKind::text)};
constexpr std::array a_ulko_task{window, capture, sidecar};
constexpr std::array a_ulko_sync{window, capture};
constexpr std::array a_ulko_session{window, capture, session_id};
constexpr std::array a_backup_create{app, window, json("passphrase", ArgKind::text),
                                     json("confirmation", ArgKind::text),
                                     json("uiPreferences", ArgKind::optional_json)};
// The shared operation_id is a required text and does not fit here: this command may be called
// without the key, which optional_text then reports as nullopt.
constexpr std::array a_backup_status{app, window, json("operationId", ArgKind::optional_text)};
constexpr std::array a_operation{app, window, operation_id};
constexpr std::array a_restore_prepare{app, window, json("passphrase", ArgKind::text)};
constexpr std::array a_restore_apply{
    app, window, operation_id, json("cipherDigest", ArgKind::text), generation, locale};
// Resume and rollback share this list, which is a_restore_apply without cipherDigest. A key that
// only one of them needs calls for a separate list.
constexpr std::array a_restore_continue{app, window, operation_id, generation, locale};

using enum Mode;
constexpr ErrorStyle text = ErrorStyle::text;
constexpr ErrorStyle ulko = ErrorStyle::ulko_error;

// Change the size together with the rows. Too many rows fail to compile, but too few leave blank
// rows with an empty name at the end. A sync row keeps the calling thread until its operation
// returns; a task row goes through spawn_task.
constexpr std::array<Command, 46> table{{
    {"app_lock_status", sync, a_window_lock, text},
    {"app_lock_configure", sync, a_lock_configure, text},
    {"app_lock_lock", sync, a_app_window_lock, text},
    {"app_lock_unlock", sync, a_lock_unlock, text},
    {"desktop_companion_register_main", sync, a_register_main, text},
    {"desktop_companion_set_policy", sync, a_set_policy, text},
    {"desktop_companion_snapshot", sync, a_app_window_companion, text},
    {"desktop_companion_register_ready", sync, a_register_ready, text},
    {"desktop_companion_set_expanded", sync, a_set_expanded, text},
    {"desktop_companion_open_main", sync, a_open_main, text},
    {"desktop_companion_start_drag", sync, a_app_window_companion, text},
    {"presence_turn_acquire", sync, a_acquire, text},
    {"presence_turn_heartbeat", sync, a_heartbeat, text},
    {"presence_turn_complete", sync, a_complete, text},
    {"presence_turn_mark_uncertain", sync, a_mark_uncertain, text},
    {"presence_turn_recover", sync, a_recover, text},
    {"presence_turn_status", sync, a_app_window_presence, text},
    {"presence_history_invalidate", sync, a_app_window, text},
    {"orvel_sidecar_info", sync, a_sidecar_info, text},
    {"orvel_set_tray_labels", sync, a_tray_labels, text},
    {"orvel_restart_sidecar", task, a_app_window, text},
    {"orvel_pick_vault", task, a_app_window, text},
    {"orvel_pick_companion", task, a_app_window, text},
    {"orvel_pick_memory_import", task, a_app_window, text},
    {"orvel_confirm_companion_import", task, a_import, text},
    {"orvel_discard_companion_preview", sync, a_import, text},
    {"orvel_damaged_companions", task, a_import_state, text},
    {"orvel_remove_damaged_companion", task, a_remove_companion, text},
    {"orvel_ulko_status", task, a_ulko_task, ulko},
    {"orvel_ulko_prepare_model", task, a_ulko_task, ulko},
    {"orvel_ulko_accept_consent", task, a_ulko_task, ulko},
    {"orvel_ulko_start", task, a_ulko_task, ulko},
    {"orvel_ulko_stop", sync, a_ulko_sync, ulko},
    {"orvel_ulko_complete_transcript", sync, a_ulko_session, ulko},
    {"orvel_ulko_retry_session", sync, a_ulko_session, ulko},
    {"orvel_ulko_discard_session", sync, a_ulko_session, ulko},
    {"orvel_backup_inventory", task, a_app_window, text},
    {"orvel_backup_create", task, a_backup_create, text},
    {"orvel_backup_status", sync, a_backup_status, text},
    {"orvel_backup_cancel", sync, a_operation, text},
    {"orvel_backup_reveal", sync, a_operation, text},
    {"orvel_backup_wait", sync, a_operation, text},
    {"orvel_restore_prepare", task, a_restore_prepare, text},
    {"orvel_restore_apply", sync, a_restore_apply, text},
    {"orvel_restore_resume", sync, a_restore_continue, text},
    {"orvel_restore_rollback", sync, a_restore_continue, text},
}};

}  // namespace

std::span<const Command> command_table() {
    return table;
}

// Scans the rows in order and compares only their names, so of two rows with the same name the
// second would never be found. The pointer leads into the static table, which is why a task may
// keep it after the dispatcher has returned.
const Command* find_command(std::string_view name) {
    auto it = std::ranges::find(table, name, &Command::name);
    return it == table.end() ? nullptr : &*it;
}

}  // namespace orvel::command_dispatcher
