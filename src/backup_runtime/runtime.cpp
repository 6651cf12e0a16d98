// Start-up and the current operation.
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}
std::unexpected<std::string> fail(backup::Error error) {
    return std::unexpected(storage_text(error));
}

// Decodes each sequence to its code point instead of only checking byte patterns, so overlong
// forms, surrogates and values past 0x10FFFF are refused too. Empty text passes, so a caller that
// needs a name has to check for one separately.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra and has to exist before the loop reads it.
        // A three-byte lead at i = 0 in a two-byte text gives 0 + 2 >= 2 and is refused.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Smallest code point allowed for each count of continuation bytes; entry 0 goes unused
        // because ASCII has already continued. The bytes E0 80 80 decode to 0, below 0x800, and
        // are refused as overlong; ED A0 80 decodes to 0xD800, a surrogate, and is refused as
        // well.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Rebuilds a finished backup's status from its receipt, for `status` to answer with when no
// operation is in the slot. Generation 0 and the null preview and restore outcome are fillers, not
// values read from the receipt.
Status receipt_status(const LastSuccess& receipt) {
    Status out;
    out.operation_id = receipt.operation_id;
    out.kind = Kind::Backup;
    out.phase = Phase::Complete;
    out.generation = 0;
    out.completed_files = receipt.completed_files;
    out.completed_bytes = receipt.completed_bytes;
    out.cipher_digest = receipt.cipher_digest;
    out.preview = nullptr;
    Json result = Json::object();
    result["completed_at"] = receipt.completed_at;
    result["completed_files"] = receipt.completed_files;
    result["completed_bytes"] = receipt.completed_bytes;
    result["restore_outcome"] = nullptr;
    out.result = std::move(result);
    out.last_successful_backup = receipt.public_form();
    return out;
}

// A missing record is an empty optional, not an error, as on a first start. A record that exists
// but can't be read or parsed is an error, and open_at then refuses to start rather than go on as
// if no restore had been under way.
Result<std::optional<Durable>> read_lifecycle(const std::string& control_dir) {
    const std::string path = backup::join_path(control_dir, detail::kLifecycleFile);
    if (!detail::entry_exists(path)) return std::optional<Durable>{};
    const auto text = ORVEL_TRY(read_private(path));
    auto parsed = detail::parse_record(text);
    if (!parsed) return fail("recovery_state_invalid");
    auto record = Durable::from_json(*parsed);
    if (!record) return fail("recovery_state_invalid");
    return std::optional<Durable>{std::move(*record)};
}

// Follows the same rule as read_lifecycle: absent is empty, damaged is an error that stops the
// start. The digest is checked before the other fields, so a receipt with several bad fields
// reports invalid_digest.
Result<std::optional<LastSuccess>> read_receipt(const std::string& control_dir) {
    const std::string path = backup::join_path(control_dir, detail::kSuccessFile);
    if (!detail::entry_exists(path)) return std::optional<LastSuccess>{};
    const auto text = ORVEL_TRY(read_private(path));
    auto parsed = detail::parse_record(text);
    if (!parsed) return fail("backup_receipt_invalid");
    auto receipt = ORVEL_TRY(LastSuccess::from_json(*parsed));
    if (!lower_hex_digest(receipt.cipher_digest)) return fail("invalid_digest");
    if (receipt.path.empty() || receipt.path.front() != '/' || receipt.operation_id.size() != 36 ||
        !valid_rfc3339(receipt.completed_at)) {
        return fail("backup_receipt_invalid");
    }
    return std::optional<LastSuccess>{std::move(receipt)};
}

}  // namespace

namespace detail {

// Uses lstat, so a link counts as an entry even when its target is gone. Every lstat failure reads
// as absent, not only a missing file.
bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace detail

// Takes over everything open_at gathered, including the restore control with its lock. Parts
// without a gate get a new one, so admission_ is set either way.
BackupRuntime::BackupRuntime(Parts parts)
    : data_root_(std::move(parts.data_root)),
      control_dir_(std::move(parts.control_dir)),
      work_root_(std::move(parts.work_root)),
      memory_db_(std::move(parts.memory_db)),
      control_(std::move(parts.control)),
      admission_(parts.admission ? std::move(parts.admission) : Admission::create()),
      last_success_(std::move(parts.last_success)),
      memory_in_data_root_(parts.memory_in_data_root) {
    slot_.operation = std::move(parts.operation);
}

// Collects the paths from the environment and leaves the decisions to open_at. A missing home is
// not refused here, because open_at answers it with the same native_path_unavailable; a failed
// data root likewise travels inside the inputs until open_at returns its error.
Result<std::shared_ptr<BackupRuntime>> BackupRuntime::open(const shell::AppHandle& app) {
    Inputs inputs;
    if (auto home = shell::plugins::home_dir()) inputs.home = *home;
    if (inputs.home) inputs.data_root = orvel::data_root(*inputs.home);
    auto caches = shell::plugins::cache_dir(app.identifier());
    if (caches) inputs.work_root = *caches / "backup";
    if (const char* memory = std::getenv("QEL_MEMORY_DB_PATH"); memory && *memory)
        inputs.memory_db_env = memory;
    if (inputs.home && !caches) return fail("native_path_unavailable");
    return open_at(inputs);
}

// Settles the paths, takes the control lock, then reads the record and the journal to decide which
// operation carries over. The sweep comes after every check that can refuse the start, so a
// refused start leaves work folders and trees as they were.
Result<std::shared_ptr<BackupRuntime>> BackupRuntime::open_at(const Inputs& inputs) {
    // A home and a data root to start from.
    if (!inputs.home) return fail("native_path_unavailable");
    if (!inputs.data_root) return std::unexpected(inputs.data_root.error());

    // A parent and a final name that is text; the folders above may be reached through links.
    const std::string requested = inputs.data_root->string();
    auto split = backup::split_path(requested);
    if (!split || !valid_utf8(split->name)) return fail("invalid_root");
    auto anchored = backup::resolve_anchor(backup::join_path(split->parent, split->name));
    if (!anchored) return fail(anchored.error());
    auto root = backup::split_path(*anchored);
    if (!root) return fail("invalid_root");
    Parts parts;
    parts.data_root = *anchored;
    // The control directory lies beside the data root, not inside it, so swapping the data tree
    // does not carry the lifecycle record away. A data root /srv/data gives
    // /srv/.data-backup-control.
    const std::string control_name = "." + root->name + "-backup-control";
    parts.control_dir = backup::join_path(root->parent, control_name);

    // Both missing: a first start. Only the data root missing: a swap may have moved it aside.
    if (!detail::entry_exists(parts.data_root) && !detail::entry_exists(parts.control_dir)) {
        if (auto made = backup::ensure_directory(root->parent, false); !made)
            return fail(made.error());
        if (auto made = backup::create_private_directory(parts.data_root); !made)
            return fail(made.error());
    }

    // The control directory and its lock, held for the life of the process.
    auto control = backup::RestoreControl::open(root->parent, root->name, control_name);
    if (!control) return fail(control.error());
    parts.control = std::move(*control);

    // The work folders' root, and the gate, open.
    auto work_root = backup::resolve_anchor(inputs.work_root.string());
    if (!work_root) return fail(work_root.error());
    if (auto made = backup::ensure_directory(*work_root, true); !made) return fail(made.error());
    parts.work_root = *work_root;
    parts.admission = Admission::create();

    // The last operation's record and the restore journal, if one is pending.
    const auto durable = ORVEL_TRY(read_lifecycle(parts.control_dir));
    auto pending = parts.control->pending();
    if (!pending) return fail(pending.error());

    // Stays empty when no journal is pending and the record is not a completed restore: a backup,
    // or a restore that ended before its journal began, is not taken up again. Its record still
    // decides below where the memory database lies.
    std::optional<Durable> current;
    if (!pending->has_value()) {
        // A restore completed before the last exit is checked against its completion record.
        if (durable && durable.value().status.kind == Kind::Restore &&
            durable.value().status.phase == Phase::Complete) {
            const Durable& record = durable.value();
            // The completion record on disk keeps its binding, since finish_healthy_resume writes
            // it that way and resume clears the binding in memory only. A completed restore
            // without one therefore can't be matched with the control's own record.
            if (!record.binding) return fail("recovery_state_invalid");
            auto done = parts.control->completed(record.status.operation_id, *record.binding);
            if (!done) return fail(done.error());
            if (!*done) return fail("recovery_state_invalid");
            current = record;
            // Cleared as resume does it after a completed restore; `start` treats a bound
            // operation as busy and would refuse every new one.
            current->binding.reset();
        }
    } else {
        // An interrupted restore is never replayed: it holds the start until the user decides.
        const backup::PendingRestore& journal = **pending;
        // apply writes the record just before it begins the journal, so the two agree on operation
        // and binding. If they differ, the record can't be relied on to say what the journal's
        // trees belong to, and the start is refused.
        if (!durable || durable.value().status.operation_id != journal.journal.operation ||
            !durable.value().binding || *durable.value().binding != journal.journal.binding) {
            return fail("recovery_state_invalid");
        }
        // The recorded phase is replaced by what the journal shows. It may even say Complete, if
        // the last run ended after finish_healthy_resume wrote the record but before the control
        // finished the journal.
        current = durable.value();
        current->status.phase = journal.arrangement == backup::Arrangement::OldInPlace
                                    ? Phase::RolledBack
                                    : Phase::RecoveryHalt;
        // The blocked gate keeps `start` from claiming a new operation, and it is also what resume
        // and rollback require before they act.
        if (auto blocked = parts.admission->block(); !blocked) return fail(blocked.error());
    }

    // Where the memory database lives while it is not inside the data root.
    if (durable && durable.value().status.kind == Kind::Restore &&
        !durable.value().restored_paths) {
        // The restore's own record wins over the environment variable, which may have changed
        // since the restore began. The variable counts only when no restore record places the
        // database outside the data root.
        parts.memory_db = durable.value().original_memory;
    } else if (inputs.memory_db_env && !inputs.memory_db_env->empty()) {
        parts.memory_db = *inputs.memory_db_env;
    }
    // Applies to both sources. A relative path would point to a different file depending on the
    // working directory.
    if (parts.memory_db && (parts.memory_db->empty() || parts.memory_db->front() != '/'))
        return fail("invalid_root");

    // The operation carried over from the last run, and where its memory database lies.
    if (current) {
        parts.memory_in_data_root = current->restored_paths;
        Operation operation;
        // The folder name is taken from the record before the next line moves the record away.
        operation.work_dir = backup::join_path(parts.work_root, current->status.operation_id);
        operation.durable = std::move(*current);
        parts.operation = std::move(operation);
    } else if (durable) {
        parts.memory_in_data_root = durable.value().restored_paths;
    }

    // The receipt of the last successful backup.
    parts.last_success = ORVEL_TRY(read_receipt(parts.control_dir));

    // What a crash or a kill left: plaintext snapshots, work folders, trees of finished restores.
    detail::sweep_at_start(parts.work_root, parts.control.get());

    return std::make_shared<BackupRuntime>(std::move(parts));
}

// Returns 0 when there is no operation, so a caller can't tell that case from an operation whose
// generation is 0.
std::uint64_t BackupRuntime::generation_hint() {
    const std::lock_guard lock(operation_mutex_);
    return slot_.operation ? slot_.operation->durable.status.generation : 0;
}

// `start` and `status` call this with operation_mutex_ held, so the lock order is operation first,
// then success. Code that holds success_mutex_ must not take operation_mutex_, or the two can
// deadlock.
Json BackupRuntime::public_receipt() const {
    const std::lock_guard lock(success_mutex_);
    return last_success_ ? last_success_->public_form() : Json(nullptr);
}

std::optional<LastSuccess> BackupRuntime::last_success() const {
    const std::lock_guard lock(success_mutex_);
    return last_success_;
}

void BackupRuntime::set_last_success(LastSuccess receipt) {
    const std::lock_guard lock(success_mutex_);
    last_success_ = std::move(receipt);
}

// An empty result means the database is outside the data root; it is not an error.
std::optional<std::filesystem::path> BackupRuntime::service_memory_db() const {
    if (!memory_in_data_root()) return std::nullopt;
    return std::filesystem::path(data_root_) / "memory.db";
}

// Check and claim happen under one lock, so two callers can't both get the slot. A finished
// operation without a binding is simply replaced. A bound one is refused even when idle, because a
// prepared or halted restore still needs its record, folder and trees.
Result<Status> BackupRuntime::start(Kind kind, std::uint64_t generation) {
    const std::lock_guard lock(operation_mutex_);
    if (admission_->blocked() ||
        (slot_.operation && (slot_.running || slot_.operation->durable.binding))) {
        return fail(kOperationBusy);
    }
    const auto id = ORVEL_TRY(operation_id());
    const std::string work_dir = backup::join_path(work_root_, id);
    // Made before the slot is touched: if it fails, the previous operation stays in place and can
    // still be queried.
    if (auto made = backup::create_private_directory(work_dir); !made) return fail(made.error());

    Status status;
    status.operation_id = id;
    status.kind = kind;
    status.phase = Phase::Inventory;
    status.generation = generation;
    status.last_successful_backup = public_receipt();

    const bool inside = memory_in_data_root();
    Operation operation;
    operation.durable.status = status;
    operation.durable.restored_paths = inside;
    // Starts equal to restored_paths but is kept apart: resume may change restored_paths, and
    // rollback puts it back from this value.
    operation.durable.original_restored_paths = inside;
    // With the data root /srv/data and the database inside it, this is /srv/data/memory.db. The
    // same default serves when it lies outside but no path is known; otherwise the known path is
    // kept.
    operation.durable.original_memory =
        inside || !memory_db_ ? backup::join_path(data_root_, "memory.db") : *memory_db_;
    operation.work_dir = work_dir;
    slot_.operation = std::move(operation);
    slot_.running = true;
    slot_.wait_confirmed = false;
    // A phase left by an earlier task would otherwise be shown by `terminal` when this one ends
    // well.
    slot_.settles_as.reset();
    return status;
}

// The operation in the slot hides the receipt: while there is one, asking for the receipt's id
// answers operation_not_found. With an empty slot the receipt answers, and with neither an id nor
// a receipt the result is an empty optional, not an error.
Result<std::optional<Status>> BackupRuntime::status(std::optional<std::string_view> id) {
    const std::lock_guard lock(operation_mutex_);
    if (slot_.operation) {
        if (id && *id != slot_.operation->durable.status.operation_id)
            return fail("operation_not_found");
        Status copy = slot_.operation->durable.status;
        // The copy stored by `start` may be older than the latest success, so the answer takes the
        // current receipt.
        copy.last_successful_backup = public_receipt();
        return std::optional<Status>{std::move(copy)};
    }
    auto receipt = last_success();
    if (id) {
        if (receipt && receipt->operation_id == *id)
            return std::optional<Status>{receipt_status(*receipt)};
        return fail("operation_not_found");
    }
    if (receipt) return std::optional<Status>{receipt_status(*receipt)};
    return std::optional<Status>{};
}

// Changes the phase in memory only; it reaches the disk with the next write of the record, such as
// persist_current in apply.
Result<void> BackupRuntime::phase(Phase next) {
    const std::lock_guard lock(operation_mutex_);
    if (!slot_.operation) return fail("operation_not_found");
    slot_.operation->durable.status.phase = next;
    return {};
}

Result<void> BackupRuntime::phase(std::string_view next) {
    const auto parsed = parse_phase(next);
    if (!parsed) return fail("invalid_phase");
    return phase(*parsed);
}

// Shows the operation as it is at the call. Code that has since changed the record asks again, as
// prepare does after the discovery and rollback after moving the trees.
Result<RunContext> BackupRuntime::run_context() {
    const std::lock_guard lock(operation_mutex_);
    if (!slot_.operation) return fail("operation_not_found");
    return RunContext{slot_.operation->durable, slot_.operation->work_dir, slot_.operation->cancel};
}

// Takes from a worker's reply only what it holds in usable form: a missing or unsuitable count
// leaves the old one, and a reply without a preview leaves the old preview. A preview that is
// present replaces the old one whole, apart from vault_display. With {a, vault_display} stored, a
// reply of {b} gives {b, vault_display}, and a null gives {vault_display}.
void BackupRuntime::merge_result(const Json& reply) {
    const std::lock_guard lock(operation_mutex_);
    if (!slot_.operation || !reply.is_object()) return;
    Status& status = slot_.operation->durable.status;
    if (auto found = reply.find("completed_files"); found != reply.end()) {
        if (auto value = detail::unsigned_of(*found)) status.completed_files = *value;
    }
    if (auto found = reply.find("completed_bytes"); found != reply.end()) {
        if (auto value = detail::unsigned_of(*found)) status.completed_bytes = *value;
    }
    const auto preview = reply.find("preview");
    if (preview == reply.end()) return;
    std::optional<Json> vault_display;
    if (status.preview.is_object() && status.preview.contains("vault_display"))
        vault_display = status.preview["vault_display"];
    Json next = *preview;
    if (vault_display) {
        // The vault found by the inventory step outlives every later reply; a preview that is
        // neither an object nor null is kept as the worker sent it.
        if (next.is_null()) next = Json::object();
        if (next.is_object()) next["vault_display"] = *vault_display;
    }
    status.preview = std::move(next);
}

// Ends a task: frees the slot for the next claim, settles the phase and clears up an operation
// that has nothing left to continue. The sweep runs after the lock is released, so status requests
// need not wait for the deletions.
void BackupRuntime::terminal(const Result<void>& outcome) {
    std::string finished;  // an operation whose leftovers serve nothing any more
    bool trees = false;
    {
        const std::lock_guard lock(operation_mutex_);
        if (!slot_.operation) return;
        slot_.running = false;
        // Taken out on failure as well, so a phase meant for a good end can't reach a later task.
        // On success without one, the phase the task last set stays.
        const std::optional<Phase> settled = std::exchange(slot_.settles_as, std::nullopt);
        Durable& durable = slot_.operation->durable;
        if (outcome) {
            if (settled) durable.status.phase = *settled;
        } else {
            durable.status.error_code = outcome.error();
            if (!durable.binding) {
                durable.status.phase =
                    outcome.error() == "cancelled" ? Phase::Cancelled : Phase::Failed;
            } else {
                bool journal = false;
                if (control_) {
                    auto pending = control_->pending();
                    journal = pending && pending->has_value();
                }
                // A bound restore does not become Failed. With a journal pending it halts, for
                // resume or rollback to settle; without one nothing has moved, and Prepared lets
                // apply be tried again.
                durable.status.phase = journal ? Phase::RecoveryHalt : Phase::Prepared;
            }
        }
        // A bound restore (prepared, or halted) still needs its folder and its trees.
        if (!durable.binding) {
            // Reached after a failed preparation and also after a successful resume, which has
            // already cleared the binding.
            finished = durable.status.operation_id;
            trees = durable.status.kind == Kind::Restore;
        }
    }
    if (!finished.empty()) detail::sweep_operation(work_root_, control_.get(), finished, trees);
}

void BackupRuntime::sweep(const std::string& operation_id) {
    detail::sweep_operation(work_root_, control_.get(), operation_id, true);
}

// Writes the file that read_lifecycle reads at the next start. A failure goes back to the caller,
// and the restore steps stop on it rather than act ahead of their record.
Result<void> BackupRuntime::persist(const std::string& control_dir, const Durable& record) {
    return private_json(backup::join_path(control_dir, detail::kLifecycleFile), record);
}

void BackupRuntime::set_worker_options(WorkerOptions options) {
    const std::lock_guard lock(options_mutex_);
    worker_options_ = options;
}

WorkerOptions BackupRuntime::worker_options() const {
    const std::lock_guard lock(options_mutex_);
    return worker_options_;
}

// Without a registered runtime there is no gate to ask, so the writer is refused rather than let
// through.
std::expected<WriterLease, std::string_view> admit(const shell::AppHandle& app) {
    auto runtime = app.state<BackupRuntime>();
    if (!runtime) return std::unexpected(kNativeUnavailable);
    return admit(runtime->admission());
}

}  // namespace orvel::backup_runtime
