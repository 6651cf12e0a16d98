#pragma once
// The access table as the shell's access authority: hand `shell_access_authority()` to
// shell::Config::authority, and let the URL-opening plug-in ask `url_allowed` with its grant.
#include <memory>
#include <string_view>

#include "orvel/config/access.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::config {

// The built-in table behind the shell's hook; a refusal names the command, logs nothing.
std::shared_ptr<const shell::AccessAuthority> shell_access_authority();
std::shared_ptr<const shell::AccessAuthority> shell_access_authority(ResolvedAccess table);

// Deny values of the grant's scopes first, then allow values ({"url": pattern}).
bool url_allowed(const shell::Grant& grant, std::string_view url);

}  // namespace orvel::config
