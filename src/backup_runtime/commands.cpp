// The backup and restore commands. The asynchronous ones (inventory, create, prepare) run as tasks
// and wait for the panel or the inventory; the others run on the event loop and only look at or
// claim the current operation under its lock.
#include "orvel/backup_runtime/commands.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <variant>

#include "internal.hpp"
#include "orvel/app_lock/app_lock.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/common/try.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/shell/plugins/opener.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {
namespace {

namespace cd = command_dispatcher;
namespace plugins = shell::plugins;

// Converts into a Result of whatever type the calling function returns, so the checks can all
// leave with a short code as their error.
std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The same for a command handler, whose error is an ErrorValue instead of a plain string.
cd::Outcome refuse(std::string text) {
    return std::unexpected(cd::ErrorValue{std::move(text)});
}

cd::Outcome answer(const Result<Status>& status) {
    if (!status) return refuse(status.error());
    return status->to_json();
}

// Three answers: an error is refused, an empty optional becomes null, and a status becomes its
// JSON. A caller can thus tell "nothing to report" from a failure.
cd::Outcome answer(const Result<std::optional<Status>>& status) {
    if (!status) return refuse(status.error());
    if (!status->has_value()) return nullptr;
    return (*status)->to_json();
}

// The scheme, host and port of a URL, as the page's origin; empty when it has none.
std::string_view origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto authority = scheme_end + 3;
    const auto end = url.find_first_of("/?#", authority);
    return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

bool on_app_origin(std::string_view url) {
    // The whole origin must be equal. A host that merely begins with the same text, another port
    // or a different letter case does not match.
    return !url.empty() && origin_of(url) == shell::kAppOrigin;
}

std::shared_ptr<BackupRuntime> runtime_of(const shell::AppHandle& app) {
    return app.state<BackupRuntime>();
}

std::uint64_t service_generation(const shell::AppHandle& app) {
    auto sidecar = app.state<SidecarState>();
    // Without a sidecar state the generation is 0; start() is still called with it.
    return sidecar ? sidecar->generation.load(std::memory_order_acquire) : 0;
}

// Equal length and bytes, looked at whole whatever the first difference.
bool same_bytes(std::string_view a, std::string_view b) {
    // A differing length returns at once, so only the contents are compared in constant steps.
    // Every differing bit stays set in `difference`, and the loop has no early exit.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The caller named by the call, checked against the page it called from and then the window's
// page as it is now.
Result<void> authorize_call(const cd::Invocation& call) {
    // The page the call came from is checked first because authorize() only knows the window's
    // present page, which may have changed since the call was sent.
    if (!on_app_origin(call.caller.page_url)) return fail("invalid_caller");
    return authorize(*call.app, call.caller.window_label);
}

// ---- the commands -------------------------------------------------------------------------------

cd::Outcome inventory(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("native_unavailable");
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());
    auto runtime = runtime_of(*call.app);
    if (!runtime) return refuse("native_unavailable");
    // From here on an operation is claimed, so the worker below has to report to terminal()
    // however the inventory ends.
    auto started = runtime->start(Kind::Backup, service_generation(*call.app));
    if (!started) return refuse(started.error());
    const std::string id = started->operation_id;

    // Shared between this function, which waits on the future, and the worker, which fulfils the
    // promise from another thread.
    auto done = std::make_shared<std::promise<Result<std::optional<Status>>>>();
    auto result = done->get_future();
    call.app->spawn_blocking([app = *call.app, runtime, done, id] {
        Result<void> outcome;
        // An exception must not skip the terminal() call below, so it is turned into an ordinary
        // failed outcome.
        try {
            auto taken = runtime->inventory(app);
            if (!taken) outcome = std::unexpected(taken.error());
        } catch (...) {
            outcome = fail("worker_failed");
        }
        // Called before the promise is fulfilled: the waiting caller wakes only after the outcome
        // has been handed over, and the status below is read after that too.
        runtime->terminal(outcome);
        if (!outcome) {
            done->set_value(std::unexpected(outcome.error()));
            return;
        }
        // Asked for by id, so another operation's status is not passed off as this one's. If
        // nothing is found for it, the caller answers operation_not_found.
        done->set_value(runtime->status(id));
    });
    try {
        // Blocks until the worker has set a value, which is why this command runs as a task and
        // not on the event loop.
        auto status = result.get();
        if (!status) return refuse(status.error());
        if (!status->has_value()) return refuse("operation_not_found");
        return (*status)->to_json();
    } catch (...) {
        return refuse("worker_failed");
    }
}

cd::Outcome create(const cd::Invocation& call) {
    // Taken first, so that no path leaves the texts behind in the arguments.
    SecretBuffer passphrase = SecretBuffer::from_text(call.args.text("passphrase"));
    SecretBuffer confirmation = SecretBuffer::from_text(call.args.text("confirmation"));
    call.args.wipe("passphrase");
    call.args.wipe("confirmation");
    if (call.app == nullptr) return refuse("native_unavailable");
    const shell::AppHandle& app = *call.app;
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());

    // Empty, too long and unequal share one error code. The size counts bytes, not characters, and
    // a passphrase of exactly kPassphraseLimit is accepted.
    if (passphrase.empty() || passphrase.size() > kPassphraseLimit ||
        !same_bytes(passphrase.text(), confirmation.text())) {
        return refuse("passphrase_mismatch");
    }
    // The second copy has done its work and need not stay in memory while the panel is open.
    confirmation.clear();

    auto chosen = picker(app, true);
    if (!chosen) return refuse(chosen.error());
    // A dismissed panel is answered with null, not an error. Nothing has been started yet, so
    // there is no operation to settle.
    if (!chosen->has_value()) return nullptr;
    const std::string destination = **chosen;
    // A file already there would only be found after the whole backup, when publishing refuses to
    // replace it.
    if (detail::entry_exists(destination)) return refuse("destination_exists");

    // Checked a second time because the panel can stay open for long: meanwhile the app may have
    // been locked or the window may show another page.
    if (auto allowed = authorize(app, call.caller.window_label); !allowed)
        return refuse(allowed.error());
    auto runtime = runtime_of(app);
    if (!runtime) return refuse("native_unavailable");
    auto started = runtime->start(Kind::Backup, service_generation(app));
    if (!started) return refuse(started.error());

    std::optional<Json> preferences;
    // Written out and parsed again, so the worker owns a separate tree that does not depend on the
    // call's arguments.
    if (auto given = call.args.optional_json("uiPreferences"))
        preferences = Json::parse(given->dump());
    // launch() takes a std::function, which must be copyable. The shared pointer lets its copies
    // refer to one secret instead of duplicating it; the flow moves the secret out, so it can run
    // only once.
    auto secret = std::make_shared<SecretBuffer>(std::move(passphrase));
    launch(app, runtime,
           [runtime, app, destination, secret, preferences = std::move(preferences)]() {
               return BackupRuntime::create(runtime, app, destination, std::move(*secret),
                                            preferences);
           });
    // This is the status as of the start. The result of the work itself goes to terminal(), not to
    // this caller.
    return started->to_json();
}

cd::Outcome status(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("native_unavailable");
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());
    auto runtime = runtime_of(*call.app);
    if (!runtime) return refuse("native_unavailable");
    const auto id = call.args.optional_text("operationId");
    // Without an operationId the runtime is asked with nullopt. The view points into `id`, which
    // outlives the call.
    return answer(runtime->status(id ? std::optional<std::string_view>(*id) : std::nullopt));
}

// There are two ways to cancel. A restore that has a binding is discarded on the spot, provided it
// is prepared and idle; an operation without one is only signalled while it runs. Everything else
// is not cancellable.
cd::Outcome cancel(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("native_unavailable");
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());
    auto runtime = runtime_of(*call.app);
    if (!runtime) return refuse("native_unavailable");
    const std::string& id = call.args.text("operationId");
    bool discarded = false;
    auto cancelled = runtime->with_operation([&](OperationSlot& slot) -> Result<Status> {
        // The id must match the current operation, so a late cancel for an earlier one cannot hit
        // its successor.
        if (!slot.operation || slot.operation->durable.status.operation_id != id)
            return fail("operation_not_found");
        Operation& operation = *slot.operation;
        Durable& durable = operation.durable;
        if (durable.binding) {
            // mutation() sets both the phase and `running` under this same lock. Once a step has
            // claimed the restore, it can no longer be discarded here.
            if (durable.status.phase != Phase::Prepared || slot.running)
                return fail("operation_not_cancellable");
            if (backup::RestoreControl* control = runtime->control()) {
                // Two levels: the outer failure means the journal could not be determined, the
                // inner value that one is pending. Both refuse, since a pending journal belongs to
                // a restore already under way.
                auto pending = control->pending();
                if (!pending) return std::unexpected(kernel(pending.error()));
                if (pending->has_value()) return fail("operation_not_cancellable");
            }
            // Without a binding mutation() refuses with generation_changed, so the discarded
            // restore can no longer be applied, resumed or rolled back.
            durable.binding.reset();
            durable.status.phase = Phase::Cancelled;
            operation.cancel->cancel();
            ORVEL_TRY(runtime->persist(durable));
            // Reached only when persist() succeeded; otherwise ORVEL_TRY has returned and the
            // sweep after the lock is not started.
            discarded = true;
            return durable.status;
        }
        if (slot.running && durable.status.phase != Phase::Complete) {
            // Raised in two places: the token in memory and the "cancel" signal in the operation's
            // work folder.
            operation.cancel->cancel();
            if (auto marked =
                    backup::signal_cancel(backup::join_path(operation.work_dir, "cancel"));
                !marked) {
                return std::unexpected(kernel(marked.error()));
            }
            // The phase is left as it is, because the flow is still running and settles through
            // terminal() when it ends. The answer therefore does not yet say Cancelled.
            return durable.status;
        }
        return fail("operation_not_cancellable");
    });
    // The discarded restore's copy of the user's data goes, away from the event loop.
    if (discarded) call.app->spawn_blocking([runtime, id] { runtime->sweep(id); });
    return answer(cancelled);
}

cd::Outcome reveal(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("native_unavailable");
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());
    auto runtime = runtime_of(*call.app);
    if (!runtime) return refuse("native_unavailable");
    const std::string& id = call.args.text("operationId");
    std::optional<std::string> path;
    // The receipt of the last success is tried first, so an archive can still be revealed when the
    // slot holds a different operation.
    if (auto receipt = runtime->last_success(); receipt && receipt->operation_id == id) {
        path = receipt->path;
    } else {
        path = runtime->with_operation([&](OperationSlot& slot) -> std::optional<std::string> {
            if (!slot.operation || slot.operation->durable.status.operation_id != id ||
                slot.operation->durable.status.phase != Phase::Complete) {
                // An operation that is not complete has no finished archive to show, and is
                // answered like an unknown id.
                return std::nullopt;
            }
            // Only the path is taken out under the lock; the call to the file manager happens
            // after it is released.
            return slot.operation->archive;
        });
    }
    if (!path) return refuse("operation_not_found");
    // Only ever shown in its folder: the archive itself is never opened.
    if (auto shown = plugins::reveal_item_in_dir(*path); !shown) return refuse("finder_failed");
    return nullptr;
}

cd::Outcome wait(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("native_unavailable");
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());
    auto runtime = runtime_of(*call.app);
    if (!runtime) return refuse("native_unavailable");
    return answer(confirm_wait(*runtime, call.args.text("operationId")));
}

cd::Outcome prepare(const cd::Invocation& call) {
    SecretBuffer passphrase = SecretBuffer::from_text(call.args.text("passphrase"));
    // Wiped before the first check, so a refused call leaves no passphrase in its arguments
    // either.
    call.args.wipe("passphrase");
    if (call.app == nullptr) return refuse("native_unavailable");
    const shell::AppHandle& app = *call.app;
    if (auto allowed = authorize_call(call); !allowed) return refuse(allowed.error());

    auto chosen = picker(app, false);
    if (!chosen) return refuse(chosen.error());
    if (!chosen->has_value()) return nullptr;
    const std::string source = **chosen;

    // As in create, the permission is checked again after the wait for the panel and before an
    // operation is claimed.
    if (auto allowed = authorize(app, call.caller.window_label); !allowed)
        return refuse(allowed.error());
    auto runtime = runtime_of(app);
    if (!runtime) return refuse("native_unavailable");
    auto started = runtime->start(Kind::Restore, service_generation(app));
    if (!started) return refuse(started.error());

    auto secret = std::make_shared<SecretBuffer>(std::move(passphrase));
    launch(app, runtime, [runtime, app, source, secret]() {
        return runtime->prepare(app, source, std::move(*secret));
    });
    return started->to_json();
}

// apply, resume or rollback of the restore the call names, handed to the blocking pool.
using Step = std::function<Result<void>(BackupRuntime&, const shell::AppHandle&,
                                        const std::string& operation_id, std::uint64_t generation,
                                        const std::string& cipher_digest)>;

// Builds the handler shared by apply, resume and rollback. mutation() authorizes and claims the
// restore under `phase`, launch() runs `step` on the blocking pool, and terminal() receives its
// result. `step` is copied into each task, so the handler can be called again.
cd::Operation restore_step(Phase phase, Step step) {
    return [phase, step = std::move(step)](const cd::Invocation& call) -> cd::Outcome {
        if (call.app == nullptr) return refuse("native_unavailable");
        // Only the calling page is checked here; mutation() checks the window and the app lock.
        if (!on_app_origin(call.caller.page_url)) return refuse("invalid_caller");
        // Held as copies, not references, because the task may still run after this call and its
        // arguments are gone.
        const std::string id = call.args.text("operationId");
        const std::uint64_t generation = call.args.number("generation");
        const std::string digest = call.args.text("cipherDigest");  // apply only
        auto claimed = mutation(*call.app, call.caller.window_label, id, generation,
                                call.args.text("locale"), phase);
        if (!claimed) return refuse(claimed.error());
        auto runtime = runtime_of(*call.app);
        if (!runtime) return refuse("native_unavailable");
        launch(*call.app, runtime, [runtime, app = *call.app, step, id, generation, digest]() {
            return step(*runtime, app, id, generation, digest);
        });
        return claimed->to_json();
    };
}

}  // namespace

Result<void> authorize(const shell::AppHandle& app, std::string_view window_label) {
    // Cheapest check first, then the window's live address, then the app lock. A missing window,
    // address or lock controller refuses instead of being skipped.
    if (window_label != "main") return fail("invalid_caller");
    auto window = app.window(window_label);
    if (!window) return fail("invalid_caller");
    auto url = window->url();
    if (!url || !on_app_origin(*url)) return fail("invalid_caller");
    auto lock = app.state<app_lock::AppLockController>();
    if (!lock) return fail("app_lock_unavailable");
    return lock->require_unlocked();
}

Result<Status> mutation(const shell::AppHandle& app, std::string_view window_label,
                        std::string_view operation_id, std::uint64_t generation,
                        std::string_view locale, Phase phase) {
    ORVEL_TRY(authorize(app, window_label));
    auto lock = app.state<app_lock::AppLockController>();
    if (!lock) return fail("app_lock_unavailable");
    // The prompt is answered before the operation lock is taken.
    ORVEL_TRY(lock->authenticate_for_restore(locale));
    auto runtime = runtime_of(app);
    if (!runtime) return fail("native_unavailable");
    // The operation is examined only now, after the prompt, because it may have been replaced,
    // started or cancelled while the user was answering.
    return runtime->with_operation([&](OperationSlot& slot) -> Result<Status> {
        if (!slot.operation || slot.operation->durable.status.operation_id != operation_id)
            return fail("operation_not_found");
        if (slot.running) return fail(kOperationBusy);
        Durable& durable = slot.operation->durable;
        // The caller must name the generation it was shown. A restore without a binding, such as
        // one not yet prepared or already cancelled, fails the same way.
        if (!durable.binding || durable.binding->generation != generation)
            return fail("generation_changed");
        // Set under the same lock as the checks above: of two simultaneous calls the second finds
        // `running` true and gets kOperationBusy.
        slot.running = true;
        // Neither this nor the error code of an earlier attempt may carry over into the new step.
        slot.settles_as.reset();
        durable.status.phase = phase;
        durable.status.error_code.reset();
        return durable.status;
    });
}

// The result has three forms: an error, an empty optional when the user cancelled, or the resolved
// path.
Result<std::optional<std::string>> picker(const shell::AppHandle& app, bool save) {
    plugins::FileDialog dialog;
    dialog.mode = save ? plugins::FileDialog::Mode::SaveFile : plugins::FileDialog::Mode::OpenFile;
    dialog.filter = plugins::FileFilter{std::string(kFilterName), {std::string(kArchiveExtension)}};
    if (save) dialog.proposed_name = std::string(kProposedName);

    // The panel waits for the user, so the wait belongs on the blocking pool.
    auto done = std::make_shared<std::promise<plugins::DialogResult>>();
    auto result = done->get_future();
    app.spawn_blocking([app, done, dialog = std::move(dialog)]() mutable {
        done->set_value(plugins::show_file_dialog_blocking(app, std::move(dialog)));
    });
    // Needs a value before the try block, since get() rethrows whatever the worker stored.
    plugins::DialogResult answered = std::unexpected(shell::Error{"no answer"});
    try {
        answered = result.get();
    } catch (...) {
        return fail("dialog_failed");
    }
    if (!answered) return fail("dialog_failed");
    if (std::holds_alternative<plugins::Cancelled>(*answered)) return std::optional<std::string>{};
    const auto* picked = std::get_if<plugins::Picked>(&*answered);
    if (picked == nullptr) return fail("dialog_failed");  // not a local file

    // A folder reached through a link (a Documents folder on another disk) is resolved once, here;
    // everything below it must then be free of links.
    auto real = backup::resolve_anchor(picked->path.string());
    if (!real) return std::unexpected(kernel(real.error()));
    return std::optional<std::string>{std::move(*real)};
}

// Expects the operation to be claimed already, by start() or mutation(). A std::exception from the
// flow becomes native_io_failed and still reaches terminal().
void launch(const shell::AppHandle& app, const std::shared_ptr<BackupRuntime>& runtime,
            std::function<Result<void>()> flow) {
    app.spawn_blocking([runtime, flow = std::move(flow)] {
        Result<void> outcome;
        try {
            outcome = flow();
        } catch (const std::exception&) {
            // Only this fixed text is logged; the exception's own message is dropped.
            std::fputs("[orvel] Sicherungsvorgang ist unerwartet abgebrochen.\n", stderr);
            outcome = fail("native_io_failed");
        }
        runtime->terminal(outcome);
    });
}

std::string kernel(backup::Error kind) {
    return storage_text(kind);
}

void wire_commands(cd::Operations& operations) {
    operations.wire("orvel_backup_inventory", inventory);
    operations.wire("orvel_backup_create", create);
    operations.wire("orvel_backup_status", status);
    operations.wire("orvel_backup_cancel", cancel);
    operations.wire("orvel_backup_reveal", reveal);
    operations.wire("orvel_backup_wait", wait);
    operations.wire("orvel_restore_prepare", prepare);
    // Of the three steps only apply passes the digest on; the other two leave that parameter
    // unnamed.
    operations.wire(
        "orvel_restore_apply",
        restore_step(Phase::Applying,
                     [](BackupRuntime& runtime, const shell::AppHandle& app, const std::string& id,
                        std::uint64_t generation, const std::string& digest) {
                         return runtime.apply(app, id, generation, digest);
                     }));
    operations.wire(
        "orvel_restore_resume",
        restore_step(Phase::Resuming,
                     [](BackupRuntime& runtime, const shell::AppHandle& app, const std::string& id,
                        std::uint64_t generation,
                        const std::string&) { return runtime.resume(app, id, generation); }));
    // Claimed under Phase::Applying like apply, so the phase alone does not tell the two apart.
    operations.wire(
        "orvel_restore_rollback",
        restore_step(Phase::Applying,
                     [](BackupRuntime& runtime, const shell::AppHandle& app, const std::string& id,
                        std::uint64_t generation,
                        const std::string&) { return runtime.rollback(app, id, generation); }));
}

}  // namespace orvel::backup_runtime
