#pragma once
// The companion import state as the application builds and shares it.
#include <expected>
#include <memory>
#include <string>

#include "companion_install/companion_install.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel {

using CompanionImportState = companion_install::CompanionImportState;

// Resolves home, data root, application version and resources, installs the shipped companions
// and opens the user's store. Errors: "Orvel-Home-Pfad fehlt.", the data root's message,
// "Orvel-App-Version ist ungültig.", "Orvel-Ressourcen fehlen." or the store's code text.
std::expected<std::shared_ptr<CompanionImportState>, std::string> companion_import_state(
    const shell::AppHandle& app);

}  // namespace orvel
