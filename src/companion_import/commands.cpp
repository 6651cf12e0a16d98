// The import commands of the main window: pick a package and get its preview, confirm a preview,
// discard it; list the damaged companions of the user's store and remove one. Each that writes
// the store holds a writer lease of the admission gate while it does.
#include <future>

#include "orvel/companion_import/companion_import.hpp"
#include "orvel/shell/plugins/dialog.hpp"

namespace orvel {
namespace {

namespace cd = command_dispatcher;

cd::Outcome failure(std::string text) {
    return std::unexpected(cd::ErrorValue{std::move(text)});
}

// Empty means the caller may go on. Each command tests this first, before it touches the
// application, the gate or the store, so a call from another window has no effect beyond the
// message it gets back.
std::optional<cd::Outcome> refused_caller(const cd::Invocation& call) {
    if (call.caller.window_label == "main") return std::nullopt;
    return failure("Fenster '" + call.caller.window_label +
                   "' darf diesen Orvel-Befehl nicht ausführen.");
}

// The caller receives the bare error code as text, not a sentence.
cd::Outcome error_of(companion_install::CompanionInstallError error) {
    return failure(std::string(error.code()));
}

// Parses text that is already JSON back into a value; the ordered type keeps the members in the
// order in which they were written.
cd::Outcome json_of(const std::string& text) {
    return nlohmann::ordered_json::parse(text);
}

// What the picker's thread sends back: nothing for a cancelled panel, else the staging result.
using PickAnswer = std::optional<companion_install::Result<companion_install::CompanionPreview>>;

// Shows the file dialog and waits on this thread for its answer, so it must not run on the thread
// that has to serve the dialog. A cancelled dialog gives null, a failed staging gives an error
// code and a staged package gives its preview.
cd::Outcome pick(const cd::Invocation& call, const GateLookup& gate) {
    if (auto refused = refused_caller(call)) return *refused;
    if (call.app == nullptr) return failure("native_unavailable");
    const shell::AppHandle app = *call.app;
    auto lease = backup_runtime::admit(gate(app));
    // Without a lease the dialog is not shown at all, so the user does not choose a file that
    // could not be staged.
    if (!lease) return failure(std::string(lease.error()));

    auto channel = std::make_shared<std::promise<PickAnswer>>();
    auto answer = channel->get_future();
    shell::plugins::FileDialog dialog;
    dialog.mode = shell::plugins::FileDialog::Mode::OpenFile;
    dialog.filter = shell::plugins::FileFilter{"Orvel Companion", {"orvel-companion"}};
    // The lease moves into the callback, because the staging that needs it happens there. It
    // therefore covers the whole time the dialog is open as well as the copying.
    shell::plugins::show_file_dialog(
        app, std::move(dialog),
        [app, channel, held = std::make_shared<backup_runtime::WriterLease>(std::move(*lease))](
            shell::plugins::DialogResult result) mutable {
            // Starts empty, which stands for a cancelled dialog; only a picked path or a non-local
            // choice fills it.
            PickAnswer sent;
            if (result) {
                if (auto* picked = std::get_if<shell::plugins::Picked>(&*result)) {
                    // The import state is looked up only once a path has been picked; if there is
                    // none, the answer is StorageUnavailable instead of a preview.
                    if (auto state = app.state<CompanionImportState>())
                        sent = state->stage_preview(picked->path);
                    else
                        sent = std::unexpected(companion_install::CompanionInstallError(
                            companion_install::CompanionInstallError::StorageUnavailable));
                } else if (std::holds_alternative<shell::plugins::NotLocalPath>(*result)) {
                    // No local path to copy from.
                    sent = std::unexpected(companion_install::CompanionInstallError(
                        companion_install::CompanionInstallError::InstallFailed));
                }
            }
            channel->set_value(std::move(sent));
            held.reset();  // the lease ends only after the answer is out
        });
    PickAnswer picked;
    try {
        picked = answer.get();
    } catch (const std::future_error&) {
        return nullptr;  // the panel went without an answer
    }
    // Two layers are unwrapped here: the optional says whether anything was chosen, and the result
    // inside it says whether staging worked.
    if (!picked) return nullptr;
    if (!*picked) return error_of(picked->error());
    return json_of(companion_install::to_json(**picked));
}

// Installs the package behind a preview handle on the blocking pool and waits for it. The lease is
// a local of this function, so it lasts until the work has finished and the answer is formed.
cd::Outcome confirm(const cd::Invocation& call, const GateLookup& gate) {
    if (auto refused = refused_caller(call)) return *refused;
    if (call.app == nullptr) return failure("native_unavailable");
    const shell::AppHandle app = *call.app;
    auto lease = backup_runtime::admit(gate(app));
    if (!lease) return failure(std::string(lease.error()));
    auto state = app.state<CompanionImportState>();
    if (!state) return error_of(companion_install::CompanionInstallError::StorageUnavailable);
    // Verifying and installing up to 256 MiB takes seconds: never on the event loop.
    auto work = app.blocking([state, handle = call.args.text("previewHandle")] {
        return state->confirm_preview(handle);
    });
    // Preset to a failure, so that the catch below can stay empty: if the task never ran,
    // InstallFailed is what the caller sees.
    companion_install::Result<companion_install::InstalledCompanionPackage> installed =
        std::unexpected(companion_install::CompanionInstallError::InstallFailed);
    try {
        installed = work.get();
    } catch (const std::future_error&) {
        // The pool ended with the application before the installation ran.
    }
    if (!installed) return error_of(installed.error());
    return json_of(companion_install::to_json(*installed));
}

// Does its work directly on the calling thread, unlike the confirmation, and returns null on
// success.
cd::Outcome discard(const cd::Invocation& call, const GateLookup& gate) {
    if (auto refused = refused_caller(call)) return *refused;
    if (call.app == nullptr) return failure("native_unavailable");
    // The lease is not used again, but it must stay a named variable: it ends with the scope,
    // after the store has been changed.
    auto lease = backup_runtime::admit(gate(*call.app));
    if (!lease) return failure(std::string(lease.error()));
    auto state = call.app->state<CompanionImportState>();
    if (!state) return error_of(companion_install::CompanionInstallError::StorageUnavailable);
    if (auto done = state->discard_preview(call.args.text("previewHandle")); !done)
        return error_of(done.error());
    return nullptr;
}

// The damaged companions of the user's store, as identifiers; verifying them can take a moment.
cd::Outcome damaged(const cd::Invocation& call) {
    if (auto refused = refused_caller(call)) return *refused;
    if (call.app == nullptr) return failure("native_unavailable");
    auto state = call.app->state<CompanionImportState>();
    if (!state) return error_of(companion_install::CompanionInstallError::StorageUnavailable);
    // Becomes a JSON array of identifiers, empty when nothing is damaged.
    return nlohmann::ordered_json(state->damaged_companions());
}

// Has three outcomes: an error code when the store fails, "companion_not_damaged" when the removal
// was declined, and null when the companion is gone.
cd::Outcome remove_damaged(const cd::Invocation& call, const GateLookup& gate) {
    if (auto refused = refused_caller(call)) return *refused;
    if (call.app == nullptr) return failure("native_unavailable");
    auto lease = backup_runtime::admit(gate(*call.app));
    if (!lease) return failure(std::string(lease.error()));
    auto state = call.app->state<CompanionImportState>();
    if (!state) return error_of(companion_install::CompanionInstallError::StorageUnavailable);
    auto removed = state->remove_damaged(call.args.text("companionId"));
    if (!removed) return error_of(removed.error());
    // The call itself worked but reported false, so nothing was removed. This is kept apart from
    // the error above so that the caller can tell the two cases from each other.
    if (!*removed) return failure("companion_not_damaged");
    return nullptr;
}

}  // namespace

// Binds each command name to its handler. Every handler that needs the gate keeps its own copy of
// the lookup, so it does not depend on this function's parameter after the return. The lookup runs
// on each call, not here, so wiring does not require a gate to exist yet.
void wire_companion_import_commands(cd::Operations& operations, GateLookup gate) {
    operations.wire("orvel_pick_companion",
                    [gate](const cd::Invocation& call) { return pick(call, gate); });
    operations.wire("orvel_confirm_companion_import",
                    [gate](const cd::Invocation& call) { return confirm(call, gate); });
    operations.wire("orvel_discard_companion_preview",
                    [gate](const cd::Invocation& call) { return discard(call, gate); });
    // Takes no gate, since listing needs no writer lease.
    operations.wire("orvel_damaged_companions",
                    [](const cd::Invocation& call) { return damaged(call); });
    operations.wire("orvel_remove_damaged_companion",
                    [gate](const cd::Invocation& call) { return remove_damaged(call, gate); });
}

}  // namespace orvel
