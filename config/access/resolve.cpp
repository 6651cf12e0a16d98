// Resolves the capabilities into the access table: every granted command gets one entry per
// capability (and one more for a scoped grant), carrying the capability's windows and context.
#include <algorithm>

#include "orvel/config/access.hpp"

namespace orvel::config {
namespace {

// A single permission found by expand, together with the manifest key it came from, which later
// gives the plug-in name.
struct Resolved {
    std::string manifest;
    // Points into the manifest map and is not owned, so the map must outlive the list. The
    // finished table keeps copies only.
    const Permission* permission;
};

// Accepts lower-case letters, digits, dashes, underscores and single inner colons:
// "shell:event:allow-listen" passes, "Shell:default" and "shell::default" do not.
bool valid_identifier(std::string_view id) {
    if (id.empty() || id.front() == ':' || id.back() == ':' || id.front() == '-') return false;
    if (id.find("::") != std::string_view::npos) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
    });
}

class Resolver {
public:
    explicit Resolver(const std::map<std::string, PermissionManifest>& manifests)
        : manifests_(manifests) {}

    // Appends the permissions behind an identifier, following sets recursively. On an error, out
    // may already hold some of them, so the caller has to discard it.
    std::expected<void, std::string> expand(std::string_view identifier, std::vector<Resolved>& out,
                                            int depth = 0) const {
        // Also ends sets that contain each other, which would otherwise recurse without end.
        if (depth > 8)
            return std::unexpected("permission sets nest too deep at " + std::string(identifier));
        if (!valid_identifier(identifier))
            return std::unexpected("invalid permission identifier " + std::string(identifier));
        // Split at the last colon, because manifest keys contain colons themselves:
        // "shell:app:default" is "default" in "shell:app". Without a colon the application's
        // manifest is meant.
        auto colon = identifier.rfind(':');
        std::string manifest_key = colon == std::string_view::npos
                                       ? std::string(app_manifest_key)
                                       : std::string(identifier.substr(0, colon));
        std::string name(colon == std::string_view::npos ? identifier
                                                         : identifier.substr(colon + 1));
        auto m = manifests_.find(manifest_key);
        if (m == manifests_.end())
            return std::unexpected("unknown permission " + std::string(identifier));
        const PermissionManifest& manifest = m->second;
        const PermissionSet* set = nullptr;
        // A single permission takes precedence over a set of the same name, and the default set
        // over a named set called "default".
        if (auto p = manifest.permissions.find(name); p != manifest.permissions.end()) {
            out.push_back({manifest_key, &p->second});
            return {};
        }
        if (name == "default" && manifest.default_set) set = &*manifest.default_set;
        if (auto s = manifest.sets.find(name); !set && s != manifest.sets.end()) set = &s->second;
        if (!set) return std::unexpected("unknown permission " + std::string(identifier));
        for (const auto& member : set->permissions)
            if (auto r = expand(member, out, depth + 1); !r) return r;
        return {};
    }

private:
    const std::map<std::string, PermissionManifest>& manifests_;
};

// The scope key is part of the comparison, so repeated plain grants collapse into one entry while
// a scoped grant of the same command stays separate.
void add_unique(std::vector<AccessEntry>& entries, AccessEntry entry) {
    if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(std::move(entry));
}

void add_values(std::vector<nlohmann::json>& into, const std::vector<nlohmann::json>& values) {
    for (const auto& v : values)
        if (std::ranges::find(into, v) == into.end()) into.push_back(v);
}

}  // namespace

std::expected<ResolvedAccess, std::string> resolve_access(
    const std::vector<Capability>& capabilities,
    const std::map<std::string, PermissionManifest>& manifests) {
    ResolvedAccess table;
    Resolver resolver(manifests);
    // Counts on across all capabilities, so a key identifies one scoped grant in the entire table.
    std::uint32_t next_scope_key = 1;

    for (const auto& capability : capabilities) {
        if (!valid_identifier(capability.identifier))
            return std::unexpected("invalid capability identifier " + capability.identifier);
        // One context per way a page may qualify: an empty one for local pages and one for each
        // remote URL pattern. A capability with neither yields no entries for its commands.
        std::vector<std::optional<std::string>> contexts;
        if (capability.local) contexts.emplace_back(std::nullopt);
        for (const auto& url : capability.remote.value_or(std::vector<std::string>{}))
            contexts.emplace_back(url);

        for (const auto& entry : capability.permissions) {
            std::vector<Resolved> permissions;
            if (auto r = resolver.expand(entry.identifier, permissions); !r)
                return std::unexpected(r.error());
            std::optional<std::uint32_t> scope_key;
            if (entry.scope) {
                // Every command behind this identifier shares the key. For the main window,
                // "opener:open_url" gets one entry without a key from opener:default and a second
                // with the key of the scoped grant.
                scope_key = next_scope_key++;
                table.command_scopes[*scope_key] = *entry.scope;
            }
            for (const auto& [manifest, permission] : permissions) {
                for (const auto& context : contexts) {
                    AccessEntry access{context, capability.windows, capability.webviews, scope_key};
                    for (const auto& command : permission->allowed_commands)
                        add_unique(table.allowed[command], access);
                    for (const auto& command : permission->denied_commands)
                        add_unique(table.denied[command], access);
                }
                if (permission->allowed_scope || permission->denied_scope) {
                    // A permission without commands that carries values widens its plug-in's
                    // global scope.
                    std::string plugin = manifest.substr(0, manifest.find(':'));
                    // The plug-in is the manifest key up to its first colon, matching what
                    // plugin_of reads from "opener:open_url". The scope is tied to no window: once
                    // any capability includes the permission, its values count for all callers of
                    // that plug-in.
                    Scope& global = table.global_scopes[plugin];
                    if (permission->allowed_scope)
                        add_values(global.allow, *permission->allowed_scope);
                    if (permission->denied_scope)
                        add_values(global.deny, *permission->denied_scope);
                }
            }
        }
    }
    table.app_commands_subject = true;
    return table;
}

// Resolved once, on first use, and kept for the life of the program, so callers may hold the
// reference. Should resolution fail, the table is empty and admit refuses every command.
const ResolvedAccess& resolved_access() {
    // The built-in data always resolves; a failure here is a defect caught by the tests.
    static const ResolvedAccess table = [] {
        auto resolved = resolve_access(capabilities(), permission_manifests());
        return resolved ? std::move(*resolved) : ResolvedAccess{};
    }();
    return table;
}

}  // namespace orvel::config
