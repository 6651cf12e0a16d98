/*
 * Lists the built-in grants: one capability for the main window and one for the desktop companion,
 * both for local pages only. Each permission is named by an identifier that resolve_access looks
 * up in the manifests, optionally with a scope that narrows or widens the URLs it covers. Names
 * without a colon belong to the application's own manifest and are built from the command name. An
 * identifier that no manifest knows makes the whole resolution fail, and resolved_access then
 * yields an empty table that admits nothing.
 */
#include "orvel/config/access.hpp"

namespace orvel::config {

std::vector<Capability> capabilities() {
    // Turns a command into an unscoped grant: "app_lock_status" becomes "allow-app-lock-status".
    auto allow = [](std::string_view command) {
        return PermissionEntry{allow_permission_id(command), {}};
    };

    Capability main{"orvel-main", "Local IPC capability for the Orvel main window.",
                    {"main"},     {},
                    {},           std::nullopt,
                    true,         std::nullopt};
    // opener:default already admits open_url. The separate opener:allow-open-url entry exists for
    // its scope, which adds two settings URLs to the patterns that the default set brings. It is
    // the only scoped grant here and so receives scope key 1.
    main.permissions = {
        {"shell:default", {}},
        allow("orvel_pick_memory_import"),
        {"opener:default", {}},
        {"opener:allow-open-url",
         Scope{{nlohmann::json{{"url",
                                "x-apple.systempreferences:com.apple.preference.security?Privacy_"
                                "Microphone"}},
                nlohmann::json{{"url", "app-settings:"}}},
               {}}},
        {"notification:default", {}},
    };
    // Each name must also stand in the dispatcher's table, since the permissions are generated
    // from there. A command missing from this list is refused to the main window even though the
    // dispatcher knows it.
    for (auto command : {"app_lock_status",
                         "app_lock_configure",
                         "app_lock_lock",
                         "app_lock_unlock",
                         "orvel_sidecar_info",
                         "orvel_set_tray_labels",
                         "orvel_restart_sidecar",
                         "orvel_pick_vault",
                         "orvel_pick_companion",
                         "orvel_confirm_companion_import",
                         "orvel_discard_companion_preview",
                         "orvel_damaged_companions",
                         "orvel_remove_damaged_companion",
                         "orvel_ulko_status",
                         "orvel_ulko_prepare_model",
                         "orvel_ulko_accept_consent",
                         "orvel_ulko_start",
                         "orvel_ulko_stop",
                         "orvel_ulko_complete_transcript",
                         "orvel_ulko_retry_session",
                         "orvel_ulko_discard_session",
                         "desktop_companion_register_main",
                         "desktop_companion_set_policy",
                         "desktop_companion_snapshot",
                         "presence_turn_acquire",
                         "presence_turn_heartbeat",
                         "presence_turn_complete",
                         "presence_turn_mark_uncertain",
                         "presence_turn_recover",
                         "presence_turn_status",
                         "presence_history_invalidate",
                         "orvel_backup_inventory",
                         "orvel_backup_create",
                         "orvel_backup_status",
                         "orvel_backup_cancel",
                         "orvel_backup_reveal",
                         "orvel_backup_wait",
                         "orvel_restore_prepare",
                         "orvel_restore_apply",
                         "orvel_restore_rollback",
                         "orvel_restore_resume"})
        main.permissions.push_back(allow(command));

    // Takes three single shell permissions instead of shell:default, so this window gets no menu,
    // tray or path commands. start_dragging has to be named because the window area leaves it out
    // of its default set.
    Capability companion{"orvel-desktop-companion",
                         "Local IPC capability for the Orvel desktop companion.",
                         {"desktop-companion"},
                         {},
                         {{"shell:event:allow-listen", {}},
                          {"shell:event:allow-unlisten", {}},
                          {"shell:window:allow-start-dragging", {}}},
                         std::nullopt,
                         true,
                         std::nullopt};
    // Commands shared with the main window, such as presence_turn_acquire, end up with one table
    // entry per capability, and the window label decides which of them applies.
    for (auto command :
         {"app_lock_status", "orvel_sidecar_info", "desktop_companion_register_ready",
          "desktop_companion_set_policy", "desktop_companion_set_expanded",
          "desktop_companion_open_main", "desktop_companion_start_drag",
          "desktop_companion_snapshot", "presence_turn_acquire", "presence_turn_heartbeat",
          "presence_turn_complete", "presence_turn_mark_uncertain", "presence_turn_recover",
          "presence_turn_status"})
        companion.permissions.push_back(allow(command));

    return {std::move(main), std::move(companion)};
}

}  // namespace orvel::config
