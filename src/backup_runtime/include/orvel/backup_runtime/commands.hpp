#pragma once
// The ten backup and restore commands the main window's page calls, and the checks they share.
//
//   authorize   the main window, its page on the application's own origin, the app lock open
//   mutation    authorize, the owner's authentication, then the claim of a prepared restore
//   picker      the save or open panel for an archive, its choice made safe to open
//   launch      an operation's flow handed to the blocking pool, ended by `terminal`
//   kernel      the text of a storage error kind
//
// Long work never runs inside a command: it starts or claims the operation and answers its status;
// the page follows the flow with orvel_backup_status.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace orvel::backup_runtime {

inline constexpr std::string_view kFilterName = "Orvel Backup";
inline constexpr std::string_view kArchiveExtension = "age";
inline constexpr std::string_view kProposedName = "Orvel-backup.age";
inline constexpr std::size_t kPassphraseLimit = 1024;

// The window `window_label`, whose page is read now, must be "main" on the application's origin
// ("invalid_caller"); then the app lock must be open (its refusal unchanged).
Result<void> authorize(const shell::AppHandle& app, std::string_view window_label);

// For apply, resume and rollback: authorize, the owner's authentication in `locale`, then under the
// operation lock the claim of the bound restore `operation_id` at `generation`: `running` set, the
// phase `phase`, the error cleared. Answers a copy of the claimed status.
Result<Status> mutation(const shell::AppHandle& app, std::string_view window_label,
                        std::string_view operation_id, std::uint64_t generation,
                        std::string_view locale, Phase phase);

// The archive panel: a save panel proposing kProposedName when `save`, else an open panel for one
// file. Nothing when the user cancelled; "dialog_failed" when the panel gave no usable answer.
// The chosen path comes back with the links above its final name resolved, so the no-link rule of
// the backup files applies below the folder the user actually picked.
Result<std::optional<std::string>> picker(const shell::AppHandle& app, bool save);

// Runs `flow` on the blocking pool without waiting; its outcome (or a flow that broke) ends the
// current operation through `terminal`.
void launch(const shell::AppHandle& app, const std::shared_ptr<BackupRuntime>& runtime,
            std::function<Result<void>()> flow);

// The text of a storage error kind: kinds 1 to 12 by their own text, any other "native_io_failed".
std::string kernel(backup::Error kind);

// Wires the ten commands into the application's table.
void wire_commands(command_dispatcher::Operations& operations);

}  // namespace orvel::backup_runtime
