#pragma once
// Access control of the web views: the application's permission manifest (generated from the
// dispatcher's command table), the manifests of the shell's own areas and plug-ins, the two
// capabilities, the access table resolved from them, and the authority that admits or refuses
// every call from a web view before it reaches the dispatcher or a plug-in.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::config {

// ---- Permissions -------------------------------------------------------------------------------

// Allow and deny lists of generic values; here always maps {"url": pattern}.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
    friend bool operator==(const Scope&, const Scope&) = default;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;  // a plug-in's global scope
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::string> description;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;  // fully qualified identifiers
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;  // ordered by identifier, byte by byte
    std::map<std::string, PermissionSet> sets;
};

// The key under which the application's own manifest stands; its permissions carry no prefix.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

std::string allow_permission_id(std::string_view command);  // "allow-orvel-backup-create"
std::string deny_permission_id(std::string_view command);   // "deny-orvel-backup-create"

// Two permissions for every command of the dispatcher's table.
PermissionManifest app_permission_manifest();
// The application's manifest and those of the shell's areas and plug-ins, keyed by name.
std::map<std::string, PermissionManifest> permission_manifests();

// ---- Capabilities ------------------------------------------------------------------------------

struct PermissionEntry {
    std::string identifier;
    std::optional<Scope> scope;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<PermissionEntry> permissions;
    std::optional<std::vector<std::string>> remote;  // URL patterns of remote pages
    bool local = true;
    std::optional<std::vector<std::string>> platforms;
};

// "orvel-main" and "orvel-desktop-companion".
std::vector<Capability> capabilities();

// ---- The resolved access table -----------------------------------------------------------------

struct AccessEntry {
    std::optional<std::string> remote_url;  // none: the application's own front end
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint32_t> scope_key;
    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct ResolvedAccess {
    std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
    std::map<std::uint32_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;  // by plug-in
    bool app_commands_subject = true;
};

std::expected<ResolvedAccess, std::string> resolve_access(
    const std::vector<Capability>& capabilities,
    const std::map<std::string, PermissionManifest>& manifests);

// The built-in table, resolved once from the data above.
const ResolvedAccess& resolved_access();

// ---- The access authority ----------------------------------------------------------------------

// Commands of the shell's areas and plug-ins are named "<area>:<command>" ("opener:open_url");
// the application's commands contain no colon.
std::optional<std::string_view> plugin_of(std::string_view command);
inline constexpr std::string_view open_url_command = "opener:open_url";

// Whole-text, case-sensitive; `*` matches any run (slashes too), `?` one character.
bool wildcard_match(std::string_view pattern, std::string_view text);

struct CallSource {
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    bool top_frame = true;
    // Whether the page is the application's own front end, when the shell has decided it; else
    // the authority compares the page's origin with the application's origins.
    std::optional<bool> local;
};

struct Admission {
    std::vector<AccessEntry> entries;  // the entries that matched; they travel with the call
};

class AccessAuthority {
public:
    // `app_origins`: the origins of the application's own front end ("scheme://host[:port]").
    AccessAuthority(ResolvedAccess table, std::vector<std::string> app_origins);

    // The matching entries, or nothing for a refusal. Sub-frames are always refused.
    std::optional<Admission> admit(std::string_view command, const CallSource& source) const;
    // The command scopes of the admission's entries and the global scope of the command's plug-in.
    std::vector<Scope> scopes(std::string_view command, const Admission& admission) const;
    // For the URL-opening command: deny values first, then allow values.
    bool url_allowed(std::string_view command, const Admission& admission,
                     std::string_view url) const;
    bool is_local(const CallSource& source) const;

private:
    ResolvedAccess table_;
    std::vector<std::string> app_origins_;
};

// The shell's answer to a refused call; names the command.
std::string access_refused_error(std::string_view command);

}  // namespace orvel::config
