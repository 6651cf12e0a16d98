/*
 * Adapts the resolved access table to the interface the shell asks about each web view call. A
 * request is copied into a CallSource, the wrapped authority admits or refuses it, and the scopes
 * of an admission go back as a grant. The grant alone is then enough for url_allowed to judge a
 * URL, without a second look at the table.
 */
#include <algorithm>

#include "orvel/config/shell_access.hpp"

namespace orvel::config {
namespace {

class TableAuthority final : public shell::AccessAuthority {
public:
    explicit TableAuthority(ResolvedAccess table)
        : authority_(std::move(table), {std::string(shell::kAppOrigin)}) {}

    std::expected<shell::Grant, shell::Error> admit(
        const shell::AccessRequest& request) const override {
        CallSource source{std::string(request.window_label), std::string(request.webview_label),
                          std::string(request.url), request.top_frame, request.local};
        auto admission = authority_.admit(request.command, source);
        if (!admission) return std::unexpected(shell::Error{access_refused_error(request.command)});
        shell::Grant grant;
        const auto values = [](const std::vector<nlohmann::json>& from) {
            return std::vector<shell::Json>(from.begin(), from.end());
        };
        for (const auto& scope : authority_.scopes(request.command, *admission))
            grant.scopes.push_back(shell::Scope{values(scope.allow), values(scope.deny)});
        return grant;
    }

private:
    config::AccessAuthority authority_;
};

bool matches(const std::vector<shell::Json>& values, std::string_view url) {
    return std::ranges::any_of(values, [&](const shell::Json& v) {
        auto it = v.is_object() ? v.find("url") : v.end();
        // A value that is not an object with a string under "url" matches nothing, on the deny
        // side as on the allow side.
        return it != v.end() && it->is_string() && wildcard_match(it->get<std::string>(), url);
    });
}

}  // namespace

std::shared_ptr<const shell::AccessAuthority> shell_access_authority() {
    return shell_access_authority(resolved_access());
}

std::shared_ptr<const shell::AccessAuthority> shell_access_authority(ResolvedAccess table) {
    return std::make_shared<const TableAuthority>(std::move(table));
}

bool url_allowed(const shell::Grant& grant, std::string_view url) {
    // Two full passes, so a deny in one scope beats an allow in another whatever their order; a
    // grant without scopes permits nothing.
    for (const auto& scope : grant.scopes)
        if (matches(scope.deny, url)) return false;
    for (const auto& scope : grant.scopes)
        if (matches(scope.allow, url)) return true;
    return false;
}

}  // namespace orvel::config
