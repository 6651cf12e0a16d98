#pragma once
// The companion import state as the application builds and shares it.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/backup/admission.hpp"
#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel {

using CompanionImportState = companion_install::CompanionImportState;

// Resolves home, data root, application version and resources, installs the shipped companions
// and opens the user's store. Errors: "Orvel-Home-Pfad fehlt.", the data root's message,
// "Orvel-App-Version ist ungültig.", "Orvel-Ressourcen fehlen." or the store's code text.
std::expected<std::shared_ptr<CompanionImportState>, std::string> companion_import_state(
    const shell::AppHandle& app);

// What an "orvel-companion" address asks for: the companion (its host) and the asset's path in the
// package, the card's alias "presentation/card.webp" already resolved.
struct CompanionAssetAddress {
    std::string companion_id;
    std::string asset_path;
    bool operator==(const CompanionAssetAddress&) const = default;
};
// Nullopt unless the address is exactly scheme, lower-case companion id, and a path of plain
// segments: no port, no query, nothing escaped.
std::optional<CompanionAssetAddress> companion_asset_address(std::string_view uri);

// The answer to one request of the "orvel-companion" scheme: only GET and HEAD of a well-formed
// address of an image of a verified current package; 404 for anything else, 503 while no store
// exists (a start held by an interrupted restore).
shell::SchemeResponse companion_asset_response(const shell::AppHandle& app,
                                               const shell::SchemeRequest& request);

// The writer admission gate of the backup runtime; null when there is none.
using GateLookup =
    std::function<std::shared_ptr<backup_runtime::Admission>(const shell::AppHandle& app)>;
// orvel_pick_companion, orvel_confirm_companion_import, orvel_discard_companion_preview,
// orvel_damaged_companions, orvel_remove_damaged_companion.
void wire_companion_import_commands(command_dispatcher::Operations& operations, GateLookup gate);

}  // namespace orvel
