// Restoring a backup: preparation, the proven swap, resume and rollback.
#include "orvel/backup_runtime/restore.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <vector>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"
#include "orvel/backup_archive/archive.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "orvel/semver/semver.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

constexpr std::string_view kArchiveFile = "archive.age";
constexpr std::string_view kDecryptedFile = "decrypted.tar";
constexpr std::size_t kCompanionEntryLimit = 10'000;

std::string hex_of(const backup::Digest& d) {
    return hex_lower(d);
}

// The plaintext copy never outlives its preparation, whatever the outcome.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { (void)::unlink(path.c_str()); }
};

// Writes the current operation's record; the lock is held for the write only.
Result<void> persist_current(BackupRuntime& runtime, std::string_view id,
                             const std::function<void(Durable&)>& change = {}) {
    return runtime.with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation || slot.operation->durable.status.operation_id != id)
            return fail("operation_not_found");
        if (change) change(slot.operation->durable);
        return runtime.persist(slot.operation->durable);
    });
}

// Writes the record as it stands once the task has ended well, in `next`; the runtime shows that
// phase only when `terminal` ends the task.
Result<void> persist_settled(BackupRuntime& runtime, std::string_view id, Phase next) {
    return runtime.with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation || slot.operation->durable.status.operation_id != id)
            return fail("operation_not_found");
        Durable settled = slot.operation->durable;
        settled.status.phase = next;
        if (auto written = runtime.persist(settled); !written) return written;
        slot.settles_as = next;
        return {};
    });
}

Json completion_result(const Status& status, bool restored) {
    Json result = Json::object();
    result["completed_at"] = rfc3339_utc(std::chrono::system_clock::now());
    result["completed_files"] = status.completed_files;
    result["completed_bytes"] = status.completed_bytes;
    result["restore_outcome"] = restored ? "restored" : "rolled_back";
    return result;
}

// The request of the recovery steps, which all name the generation that will run the data.
void recovery_generations(nlohmann::json& request, std::uint64_t next, bool expected) {
    request["generation"] = next;
    request["recovery_generation"] = next;
    if (expected) request["expected_recovery_generation"] = next;
}

// What the swap of apply accepts, known before anything is stopped: only folders and regular
// files, within the entry and size limits. A link or another kind of entry is the archive's.
Result<void> swappable(const std::string& staged, const backup::Cancellation& cancel) {
    auto checked = backup::check_tree(staged, backup::TreeWalk{.flush = false, .cancel = &cancel});
    if (checked) return {};
    if (checked.error() == backup::Error::Unsafe) return fail("archive_member_invalid");
    return fail(storage_text(checked.error()));
}

}  // namespace

Result<backup::Digest> digest(std::string_view text) {
    if (!lower_hex_digest(text)) return fail("invalid_digest");
    auto bytes = parse_hex(text);
    if (!bytes || bytes->size() != 32) return fail("invalid_digest");
    backup::Digest out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Result<void> verify_companions(const std::string& root, const shell::AppHandle& app) {
    const auto version = semver::parse(app.version());
    if (!version) return fail("companion_invalid");
    const auto trust = companion_install::native_trust_store();

    std::vector<std::string> stack;
    for (const char* folder : {"companions", "bundled-companions/companions"}) {
        const std::string path = backup::join_path(root, folder);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return fail("companion_invalid");
        }
        if (!S_ISDIR(st.st_mode)) return fail("archive_member_invalid");
        stack.push_back(path);
    }

    std::size_t count = 0;
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) return fail("companion_invalid");
        std::vector<std::string> packages;
        Result<void> outcome;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0) outcome = fail("companion_invalid");
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++count > kCompanionEntryLimit) {
                outcome = fail("archive_limit");
                break;
            }
            const std::string path = backup::join_path(dir, name);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                outcome = fail("companion_invalid");
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(path);
            } else if (S_ISLNK(st.st_mode)) {
                outcome = fail("archive_member_invalid");
                break;
            } else if (std::filesystem::path(std::string(name)).extension() == ".orvel-companion") {
                packages.push_back(path);
            }
        }
        ::closedir(listing);
        if (!outcome) return outcome;
        for (const auto& package : packages) {
            if (!companion_package::verify(package, *version, trust, false))
                return fail("companion_signature_invalid");
        }
    }
    return {};
}

Result<void> BackupRuntime::prepare(const shell::AppHandle& app, const std::string& source,
                                    SecretBuffer passphrase) {
    // The private copy of the archive runs beside the worker's discovery: it needs nothing the
    // worker describes. scrypt, the slow step of opening the archive, runs meanwhile from the
    // source's header; decryption uses that key only when the proven copy has the same salt. Errors
    // count in the order of the steps.
    auto early = ORVEL_TRY(run_context());
    const std::string archive = backup::join_path(early.work_dir, kArchiveFile);
    auto key_ahead = std::async(std::launch::async, [&] {
        std::optional<backup::age::ScryptKey> derived;
        if (auto fd = backup::read_regular(source)) {
            if (auto made = backup::age::derive_archive_key(fd->get(), passphrase.view()))
                derived = std::move(*made);
        }
        return derived;
    });
    auto copy = std::async(std::launch::async, [&, cancel = early.cancel] {
        return backup::private_copy(source, archive, *cancel);
    });
    auto described = discover(app);
    auto a = copy.get();
    if (!described) return described;

    // The operation as the discovery left it; a failed copy counts only after it.
    auto context = ORVEL_TRY(run_context());
    const Durable& record = context.durable;
    const std::string& id = record.status.operation_id;
    const backup::Cancellation& cancel = *context.cancel;
    const std::uint64_t g = record.status.generation;
    if (!a) return fail(storage_text(a.error()));

    // Decrypted into the work folder; the plaintext goes when this call ends.
    if (auto set = phase(Phase::Verifying); !set) return set;
    const std::string decrypted = backup::join_path(context.work_dir, kDecryptedFile);
    const RemoveOnExit plaintext{decrypted};
    const auto archive_key = key_ahead.get();
    auto p = backup::decrypt_archive(archive, decrypted, std::move(passphrase), *a, cancel,
                                     archive_key ? &*archive_key : nullptr);
    if (!p) return fail(storage_text(p.error()));

    // The worker checks the decrypted archive, the one whose digest the decryption took.
    auto verify = ORVEL_TRY(request(app, "verify", data_root_, context.work_dir, record));
    verify["input_artifact"] = "decrypted_tar";
    auto verified = ORVEL_TRY(worker(app, verify, cancel));
    const auto found = verified.find("verified_sha256");
    if (found == verified.end() || !found->is_string() ||
        found->get_ref<const std::string&>() != hex_of(*p)) {
        return fail("archive_digest_changed");
    }
    merge_result(verified);

    // The worker builds the restored tree in the staging folder.
    if (!control_) return fail(kNativeUnavailable);
    auto staged = control_->stage_path(id);
    if (!staged) return fail(storage_text(staged.error()));
    const std::string vault = backup::join_path(data_root_, "managed-vault");
    if (auto marked = detail::mark_staged(control_dir_, id); !marked) return marked;
    auto build = ORVEL_TRY(request(app, "prepare_restore", data_root_, context.work_dir, record));
    build["input_artifact"] = "decrypted_tar";
    build["verified_sha256"] = hex_of(*p);
    build["destination_generation"] = g + 1;
    build["expected_active_generation"] = g;
    build["restore_layout"] = {{"data", *staged}, {"vault", vault}};
    auto prepared = worker(app, build, cancel);
    // Whatever the worker wrote is not on stable storage until apply flushes it (the crash tests'
    // power cuts take it back; otherwise this does nothing).
    backup::sys::assume_unflushed(staged->c_str());
    if (!prepared) return std::unexpected(prepared.error());

    // The staged tree: its companions' signatures, whether it can be swapped, its digest.
    if (auto checked = verify_companions(*staged, app); !checked) return checked;
    if (auto checked = swappable(*staged, cancel); !checked) return checked;
    const auto reported = prepared->find("prepared_sha256");
    if (reported == prepared->end() || !reported->is_string()) return fail("worker_invalid_result");
    const auto d = ORVEL_TRY(digest(reported->get_ref<const std::string&>()));

    // Prepared: the record binds the generation, the archive and the staged tree.
    const auto carried = [&](std::string_view key) {
        const auto it = prepared->find(key);
        return it == prepared->end() ? Json(nullptr) : Json::parse(it->dump());
    };
    return persist_current(*this, id, [&](Durable& durable) {
        durable.status.cipher_digest = hex_of(*a);
        durable.status.phase = Phase::Prepared;
        Json& preview = durable.status.preview;
        if (!preview.is_object()) preview = Json::object();
        preview["managed_vault"] = vault;
        preview["reconnect_categories"] = carried("reconnect_categories");
        preview["ui_preferences"] = carried("ui_preferences");
        durable.binding = backup::Binding{g, *a, d};
    });
}

Result<RunContext> BackupRuntime::validate_binding(std::string_view id, std::uint64_t generation,
                                                   std::optional<std::string_view> archive_digest) {
    auto context = run_context();
    if (!context) return context;
    if (context->durable.status.operation_id != id) return fail("operation_not_found");
    if (!context->durable.binding) return fail("restore_not_prepared");
    const backup::Binding& binding = *context->durable.binding;
    if (binding.generation != generation) return fail("generation_changed");
    if (archive_digest && *archive_digest != hex_of(binding.archive_digest))
        return fail("archive_digest_changed");
    return context;
}

Result<void> BackupRuntime::verify_prepared(const shell::AppHandle& app, const Durable& record,
                                            const std::string& work_dir, const std::string& staged,
                                            const backup::Cancellation& cancel) {
    if (!record.binding) return fail("restore_not_prepared");
    auto built = ORVEL_TRY(request(app, "verify_prepared", staged, work_dir, record));
    built["prepared_sha256"] = hex_of(record.binding->prepared_digest);
    recovery_generations(built, record.binding->generation + 1, false);
    ORVEL_TRY(worker(app, built, cancel));
    if (auto checked = verify_companions(staged, app); !checked) return checked;
    return swappable(staged, cancel);
}

Result<void> BackupRuntime::apply(const shell::AppHandle& app, std::string_view id,
                                  std::uint64_t generation, std::string_view archive_digest) {
    // Proofs while the service still runs.
    auto context = ORVEL_TRY(validate_binding(id, generation, archive_digest));
    const Durable& record = context.durable;
    const backup::Binding binding = *record.binding;
    const backup::Cancellation& cancel = *context.cancel;
    if (orvel::generation(app) != generation) return fail("generation_changed");
    if (!control_) return fail(kNativeUnavailable);
    auto staged = control_->stage_path(id);
    if (!staged) return fail(storage_text(staged.error()));
    // Both proofs only read: the archive's digest is taken while the worker proves the staged
    // tree, and the archive's answer counts first, as if it had been taken alone.
    auto archive_digest_now = std::async(
        std::launch::async, [path = backup::join_path(context.work_dir, kArchiveFile), &cancel] {
            return backup::file_digest(path, backup::CIPHER_LIMIT, cancel);
        });
    auto tree_proven = verify_prepared(app, record, context.work_dir, *staged, cancel);
    auto a = archive_digest_now.get();
    if (!a) return fail(storage_text(a.error()));
    if (*a != binding.archive_digest) return fail("archive_digest_changed");
    if (!tree_proven) return tree_proven;

    // The runtime outlives this call; quiesce only borrows it.
    const std::shared_ptr<BackupRuntime> self(std::shared_ptr<BackupRuntime>{}, this);
    if (auto quiet = quiesce(self, app, record.status, cancel); !quiet) return quiet;

    // The swap, after proving the staged tree once more, and the worker's check of its result.
    const std::string op(id);
    auto swap = [&]() -> Result<void> {
        if (auto set = phase(Phase::Applying); !set) return set;
        if (auto proven = verify_prepared(app, record, context.work_dir, *staged, cancel); !proven)
            return proven;
        // No journal without a record that matches it on disk, or the next start is refused.
        if (auto written = persist_current(*this, op); !written) return written;
        if (auto begun = control_->begin(op, binding); !begun)
            return fail(storage_text(begun.error()));
        if (auto swapped = control_->apply(binding, cancel); !swapped)
            return fail(storage_text(swapped.error()));
        auto check =
            ORVEL_TRY(request(app, "recovery_check", data_root_, context.work_dir, record));
        recovery_generations(check, binding.generation + 1, true);
        check["prepared_sha256"] = hex_of(binding.prepared_digest);
        check["reconciliation_version"] = 1;
        ORVEL_TRY(worker(app, check, cancel));
        return {};
    };
    const Result<void> outcome = swap();

    // A swap that failed before anything moved.
    if (!outcome) {
        auto pending = control_->pending();
        if (!pending) return fail(storage_text(pending.error()));
        if (!pending->has_value()) {
            // Nothing moved: the old data is served again. Without a service the gate stays
            // blocked, so that nothing writes while no service runs; the normal restart reopens it.
            ORVEL_TRY(orvel::restart_after_backup(app));
            admission_->unblock();
        }
    }

    // The halt is shown once the task has ended, so resume or rollback offered for it can be
    // claimed at once; a failure gets its phase from `terminal`.
    if (auto written =
            outcome ? persist_settled(*this, op, Phase::RecoveryHalt) : persist_current(*this, op);
        !written) {
        return written;
    }
    return outcome;
}

Result<void> finish_healthy_resume(backup::RestoreControl& control, const backup::Binding& binding,
                                   const shell::AppHandle& app, BackupRuntime& runtime,
                                   backup::Arrangement arrangement) {
    if (auto hooks = app.state<RestoreHooks>(); hooks && hooks->initialize_after_restore) {
        if (auto made = hooks->initialize_after_restore(app); !made) return made;
    }
    ORVEL_TRY(orvel::restart_after_backup(app));
    const bool restored = arrangement == backup::Arrangement::NewInPlace;
    auto written = runtime.with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation) return fail("operation_not_found");
        Durable done = slot.operation->durable;
        done.status.phase = Phase::Complete;
        done.status.result = completion_result(done.status, restored);
        return runtime.persist(done);
    });
    if (!written) return written;
    if (auto finished = control.finish_after_resume_reconcile(binding); !finished)
        return fail(storage_text(finished.error()));
    return {};
}

Result<void> BackupRuntime::resume(const shell::AppHandle& app, std::string_view id,
                                   std::uint64_t generation) {
    // Only a halted restore of this operation, with its journal still pending, resumes.
    auto context = ORVEL_TRY(validate_binding(id, generation, std::nullopt));
    const Durable& record = context.durable;
    const backup::Binding binding = *record.binding;
    const backup::Cancellation& cancel = *context.cancel;
    if (!admission_->blocked()) return fail("restore_not_halted");
    if (!control_) return fail(kNativeUnavailable);
    auto pending = control_->pending();
    if (!pending) return fail(storage_text(pending.error()));
    if (!pending->has_value()) return fail("restore_not_halted");
    const std::string op(id);

    // The recovery service stops; the journal says which tree is in place.
    if (auto set = phase(Phase::Resuming); !set) return set;
    ORVEL_TRY(orvel::stop_recovery_child(app, op));
    const backup::Arrangement arrangement = (*pending)->arrangement;
    if (arrangement != backup::Arrangement::NewInPlace &&
        arrangement != backup::Arrangement::OldInPlace) {
        return fail("restore_state_invalid");
    }
    const bool restored = arrangement == backup::Arrangement::NewInPlace;
    const std::uint64_t next = binding.generation + 1;

    // Checks that passed once are not asked again.
    if (!record.resume_at) {
        auto check = ORVEL_TRY(request(app, restored ? "recovery_check" : "prepare_recovery",
                                       data_root_, context.work_dir, record));
        recovery_generations(check, next, restored);
        if (restored) {
            check["prepared_sha256"] = hex_of(binding.prepared_digest);
            check["reconciliation_version"] = 1;
        }
        ORVEL_TRY(worker(app, check, cancel));
    }

    // The resume time is on disk before the worker reconciles with it.
    const std::string resume_at =
        record.resume_at ? *record.resume_at : rfc3339_utc(std::chrono::system_clock::now());
    if (auto written =
            persist_current(*this, op, [&](Durable& durable) { durable.resume_at = resume_at; });
        !written) {
        return written;
    }
    auto reconcile =
        ORVEL_TRY(request(app, "resume_reconcile", data_root_, context.work_dir, record));
    recovery_generations(reconcile, next, true);
    reconcile["reconciliation_version"] = 1;
    reconcile["resume_at"] = resume_at;

    // The worker's receipt of the reconciliation, or the one kept from an earlier attempt.
    Json receipt;
    if (!record.resume_receipt.is_null()) {
        receipt = record.resume_receipt;
    } else {
        const auto reply = ORVEL_TRY(worker(app, reconcile, cancel));
        const auto found = reply.find("resume_receipt");
        if (found == reply.end() || !found->is_object()) return fail("worker_invalid_result");
        receipt = *found;
    }
    if (!receipt.is_object()) return fail("worker_invalid_result");
    const auto sha = receipt.find("receipt_sha256");
    if (sha == receipt.end() || !sha->is_string()) return fail("worker_invalid_result");
    if (!lower_hex_digest(sha->get_ref<const std::string&>())) return fail("invalid_digest");

    // The receipt is on disk before the worker finishes the recovery.
    const bool in_root = restored || record.original_restored_paths;
    if (auto written = persist_current(*this, op,
                                       [&](Durable& durable) {
                                           durable.resume_receipt = receipt;
                                           durable.restored_paths = in_root;
                                       });
        !written) {
        return written;
    }
    auto finish = reconcile;
    finish["action"] = "finish_recovery";
    finish["resume_receipt"] = receipt;
    ORVEL_TRY(worker(app, finish, cancel));

    // A healthy start again. The flag is set before the new generation reads it.
    set_memory_in_data_root(in_root);
    if (auto done = finish_healthy_resume(*control_, binding, app, *this, arrangement); !done)
        return done;

    // The gate reopens and the restore is complete.
    admission_->unblock();
    return with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation || slot.operation->durable.status.operation_id != op)
            return fail("operation_not_found");
        Durable& durable = slot.operation->durable;
        durable.status.phase = Phase::Complete;
        durable.status.result = completion_result(durable.status, restored);
        durable.binding.reset();
        return Result<void>{};
    });
}

Result<void> BackupRuntime::rollback(const shell::AppHandle& app, std::string_view id,
                                     std::uint64_t generation) {
    // Only a halted restore of this operation rolls back; its recovery service stops first.
    const auto context = ORVEL_TRY(validate_binding(id, generation, std::nullopt));
    const backup::Binding binding = *context.durable.binding;
    if (!admission_->blocked()) return fail("restore_not_halted");
    if (!control_) return fail(kNativeUnavailable);
    const std::string op(id);
    ORVEL_TRY(orvel::stop_recovery_child(app, op));

    // The reset is on disk before the trees move: a receipt kept for one tree is never reused for
    // the other, whenever the process ends.
    const bool original = context.durable.original_restored_paths;
    if (auto written = persist_current(*this, op,
                                       [&](Durable& durable) {
                                           durable.restored_paths = original;
                                           durable.resume_at.reset();
                                           durable.resume_receipt = nullptr;
                                       });
        !written) {
        return written;
    }

    // The trees move back, and the memory database is looked for where it was.
    if (auto moved = control_->rollback(binding); !moved) return fail(storage_text(moved.error()));
    set_memory_in_data_root(original);
    if (auto written = persist_current(*this, op); !written) return written;

    // The worker prepares the recovery of the old tree. As in apply, the phase the page acts on is
    // shown once the task has ended.
    const auto fresh = ORVEL_TRY(run_context());
    auto prepare =
        ORVEL_TRY(request(app, "prepare_recovery", data_root_, fresh.work_dir, fresh.durable));
    recovery_generations(prepare, binding.generation + 1, false);
    ORVEL_TRY(worker(app, prepare, *fresh.cancel));
    return persist_settled(*this, op, Phase::RolledBack);
}

}  // namespace orvel::backup_runtime
