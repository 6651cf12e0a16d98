// The application's manifest is generated from the dispatcher's table, so a command can never be
// registered without its two permissions. The shell's areas and plug-ins declare theirs here too,
// because our shell is our own and its access data lives with the rest of the access control.
#include <algorithm>
#include <initializer_list>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/config/access.hpp"

namespace orvel::config {
namespace {

// Identifiers use dashes where commands use underscores: "presence_turn_recover" becomes
// "presence-turn-recover". Lookup is by exact text, so both the manifests and the capabilities
// have to go through this one conversion.
std::string dashed(std::string_view name) {
    std::string out(name);
    std::ranges::replace(out, '_', '-');
    return out;
}

// Leaves both scopes unset. That matters to resolve_access, which touches a plug-in's global scope
// only for permissions that carry one.
Permission permission(std::string id, std::vector<std::string> allowed,
                      std::vector<std::string> denied) {
    Permission p;
    p.identifier = std::move(id);
    p.allowed_commands = std::move(allowed);
    p.denied_commands = std::move(denied);
    return p;
}

// One row of an area's command list, as input to area_manifest.
struct AreaCommand {
    std::string_view name;  // without the area
    // False keeps the command out of the default set only; its allow permission is still created
    // and can be granted by name.
    bool in_default;
};

// One manifest per area: "allow-<command>" for each command, and a default set.
PermissionManifest area_manifest(std::string_view manifest, std::string_view area,
                                 std::initializer_list<AreaCommand> commands) {
    PermissionManifest m;
    PermissionSet defaults{"default", {}};
    for (const auto& c : commands) {
        // The identifier is dashed but the command keeps its underscores. Area "window" with
        // "start_dragging" yields permission "allow-start-dragging" for the command
        // "window:start_dragging".
        std::string id = "allow-" + dashed(c.name);
        m.permissions[id] = permission(id, {std::string(area) + ":" + std::string(c.name)}, {});
        // Members of a set carry the full manifest name, as in "shell:app:allow-version". Without
        // it, expand would look for them in the application's manifest and fail.
        if (c.in_default) defaults.permissions.push_back(std::string(manifest) + ":" + id);
    }
    // Set even when no command is in it, so callers may dereference default_set without a check.
    m.default_set = std::move(defaults);
    return m;
}

std::vector<nlohmann::json> url_values(std::initializer_list<const char*> patterns) {
    std::vector<nlohmann::json> values;
    for (auto p : patterns) values.push_back(nlohmann::json{{"url", p}});
    return values;
}

}  // namespace

// Has no manifest prefix, so the result names a permission of the application's own manifest.
std::string allow_permission_id(std::string_view command) {
    return "allow-" + dashed(command);
}
std::string deny_permission_id(std::string_view command) {
    return "deny-" + dashed(command);
}

// Gives every dispatcher command a pair of permissions, one that only allows and one that only
// denies. There is no default set, so application commands have to be granted one at a time.
PermissionManifest app_permission_manifest() {
    PermissionManifest m;
    for (const auto& command : command_dispatcher::command_table()) {
        std::string name(command.name);
        auto allow = allow_permission_id(name);
        auto deny = deny_permission_id(name);
        m.permissions[allow] = permission(allow, {name}, {});
        m.permissions[deny] = permission(deny, {}, {name});
    }
    return m;
}

// Builds all manifests anew on each call. The map key has to equal everything before the last
// colon of an identifier: "shell:window:allow-show" is looked up as "allow-show" under
// "shell:window". Declaring a command here grants nothing by itself; a capability has to name its
// permission or a set that contains it.
std::map<std::string, PermissionManifest> permission_manifests() {
    std::map<std::string, PermissionManifest> all;
    all[std::string(app_manifest_key)] = app_permission_manifest();

    // Queries and listener handling are in the default set; showing, hiding and theming the
    // application need a grant of their own.
    all["shell:app"] = area_manifest("shell:app", "app",
                                     {{"version", true},
                                      {"name", true},
                                      {"shell_version", true},
                                      {"identifier", true},
                                      {"bundle_type", true},
                                      {"register_listener", true},
                                      {"remove_listener", true},
                                      {"supports_multiple_windows", true},
                                      {"show", false},
                                      {"hide", false},
                                      {"set_theme", false}});
    // All four are in the default set, which lets the main window emit events. The companion
    // window names just listen and unlisten.
    all["shell:event"] =
        area_manifest("shell:event", "event",
                      {{"listen", true}, {"unlisten", true}, {"emit", true}, {"emit_to", true}});
    // The area prefix keeps equal names apart: "image:new", "menu:new" and "tray:new" are three
    // commands with separate permissions.
    all["shell:image"] = area_manifest(
        "shell:image", "image",
        {{"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true}});
    // Everything is in the default set, including the commands that change a menu, so
    // shell:default is enough to build and edit menus.
    all["shell:menu"] = area_manifest("shell:menu", "menu",
                                      {{"new", true},
                                       {"create_default", true},
                                       {"append", true},
                                       {"prepend", true},
                                       {"insert", true},
                                       {"remove", true},
                                       {"remove_at", true},
                                       {"items", true},
                                       {"get", true},
                                       {"popup", true},
                                       {"set_as_app_menu", true},
                                       {"set_as_window_menu", true},
                                       {"set_as_window_list_menu", true},
                                       {"set_as_help_menu", true},
                                       {"text", true},
                                       {"set_text", true},
                                       {"is_enabled", true},
                                       {"set_enabled", true},
                                       {"is_checked", true},
                                       {"set_checked", true},
                                       {"set_accelerator", true},
                                       {"set_icon", true}});
    // Entirely in the default set, so a capability that holds shell:default can resolve and join
    // paths without further grants.
    all["shell:path"] = area_manifest("shell:path", "path",
                                      {{"resolve_directory", true},
                                       {"resolve", true},
                                       {"normalize", true},
                                       {"join", true},
                                       {"dirname", true},
                                       {"extname", true},
                                       {"basename", true},
                                       {"is_absolute", true}});
    // Unlike the close commands of the webview and window areas, this one is part of the default
    // set.
    all["shell:resources"] = area_manifest("shell:resources", "resources", {{"close", true}});
    // Entirely in the default set, so changing the tray icon, title or menu comes with
    // shell:default.
    all["shell:tray"] = area_manifest("shell:tray", "tray",
                                      {{"new", true},
                                       {"get_by_id", true},
                                       {"remove_by_id", true},
                                       {"set_icon", true},
                                       {"set_icon_as_template", true},
                                       {"set_icon_with_template", true},
                                       {"set_menu", true},
                                       {"set_show_menu_on_left_click", true},
                                       {"set_temp_dir_path", true},
                                       {"set_title", true},
                                       {"set_tooltip", true},
                                       {"set_visible", true}});
    // The default set covers the queries and toggle_devtools. Creating, navigating, moving,
    // resizing or closing a web view has to be granted by name.
    all["shell:webview"] = area_manifest("shell:webview", "webview",
                                         {{"list", true},
                                          {"position", true},
                                          {"size", true},
                                          {"toggle_devtools", true},
                                          {"create", false},
                                          {"navigate", false},
                                          {"set_position", false},
                                          {"set_size", false},
                                          {"close", false}});
    // The default set holds the queries plus internal_toggle_maximize. The eleven commands at the
    // end, from start_dragging to minimize, need their own grant: a window with nothing but
    // shell:default may read its title but is refused "window:set_title".
    all["shell:window"] = area_manifest("shell:window", "window",
                                        {{"list", true},
                                         {"scale_factor", true},
                                         {"inner_position", true},
                                         {"outer_position", true},
                                         {"inner_size", true},
                                         {"outer_size", true},
                                         {"is_fullscreen", true},
                                         {"is_minimized", true},
                                         {"is_maximized", true},
                                         {"is_focused", true},
                                         {"is_decorated", true},
                                         {"is_resizable", true},
                                         {"is_maximizable", true},
                                         {"is_minimizable", true},
                                         {"is_closable", true},
                                         {"is_visible", true},
                                         {"is_enabled", true},
                                         {"is_always_on_top", true},
                                         {"title", true},
                                         {"theme", true},
                                         {"current_monitor", true},
                                         {"primary_monitor", true},
                                         {"monitor_from_point", true},
                                         {"available_monitors", true},
                                         {"cursor_position", true},
                                         {"activity_name", true},
                                         {"scene_identifier", true},
                                         {"internal_toggle_maximize", true},
                                         {"start_dragging", false},
                                         {"show", false},
                                         {"hide", false},
                                         {"close", false},
                                         {"destroy", false},
                                         {"set_focus", false},
                                         {"set_position", false},
                                         {"set_size", false},
                                         {"set_title", false},
                                         {"maximize", false},
                                         {"minimize", false}});

    PermissionManifest shell;
    // A set made of other sets, with no permission of its own. "shell:default" expands to
    // "shell:app:default" and from there to "shell:app:allow-version", two levels below the start
    // and well within the limit of expand. A new area takes part in shell:default only when its
    // default set is listed here.
    shell.default_set =
        PermissionSet{"default",
                      {"shell:app:default", "shell:event:default", "shell:image:default",
                       "shell:menu:default", "shell:path:default", "shell:resources:default",
                       "shell:tray:default", "shell:webview:default", "shell:window:default"}};
    all["shell"] = std::move(shell);

    // Kept in a local variable because a permission with a scope is added before it is stored.
    // open_path stays outside the default set.
    auto opener =
        area_manifest("opener", "opener",
                      {{"open_url", true}, {"reveal_item_in_dir", true}, {"open_path", false}});
    // Allows no command and only carries URL patterns. resolve_access merges them into the global
    // scope of "opener", where they apply to each opener command whose URL is checked, whichever
    // grant admitted it.
    Permission default_urls = permission("allow-default-urls", {}, {});
    default_urls.allowed_scope = url_values({"mailto:*", "tel:*", "http://*", "https://*"});
    opener.permissions[default_urls.identifier] = default_urls;
    // Without this member, opener:default would admit open_url yet supply no allowed URL, so
    // url_allowed would refuse the web, mail and telephone links.
    opener.default_set->permissions.push_back("opener:allow-default-urls");
    all["opener"] = std::move(opener);

    // A plug-in of its own, so shell:default does not include it and a capability has to name
    // notification:default. Its register_listener is distinct from the command of the same name in
    // the app area.
    all["notification"] = area_manifest("notification", "notification",
                                        {{"is_permission_granted", true},
                                         {"request_permission", true},
                                         {"permission_state", true},
                                         {"check_permissions", true},
                                         {"notify", true},
                                         {"show", true},
                                         {"batch", true},
                                         {"cancel", true},
                                         {"get_pending", true},
                                         {"get_active", true},
                                         {"remove_active", true},
                                         {"register_action_types", true},
                                         {"register_listener", true},
                                         {"create_channel", true},
                                         {"delete_channel", true},
                                         {"list_channels", true}});
    // Neither built-in capability names a dialog permission, so the resolved table has no entry
    // for these commands and pages are refused them.
    all["dialog"] = area_manifest(
        "dialog", "dialog",
        {{"open", true}, {"save", true}, {"message", true}, {"ask", true}, {"confirm", true}});
    // Also granted to no built-in capability. All four commands are in the default set, so adding
    // "process:default" to a capability would let its windows start and kill processes at once.
    all["process"] =
        area_manifest("process", "process",
                      {{"spawn", true}, {"execute", true}, {"kill", true}, {"stdin_write", true}});
    return all;
}

}  // namespace orvel::config
