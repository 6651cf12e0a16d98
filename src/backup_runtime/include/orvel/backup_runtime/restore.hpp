#pragma once
// Restoring a backup: preparation beside the live data, the proven swap, resume and rollback.
//
//   BackupRuntime::prepare          private copy, decrypt, worker checks, staged tree, binding
//   BackupRuntime::apply            proofs, quiesce, journal and swap; ends halted
//   BackupRuntime::resume           reconcile, finish the journal, start the service, open the gate
//   BackupRuntime::rollback         the previous tree back in place; ends halted in "rolled_back"
//   verify_companions               every package of a data tree against the trust store
#include <functional>
#include <string>

#include "orvel/backup_runtime/backup_runtime.hpp"

namespace orvel::backup_runtime {

// What the application gives the end of a resume: the shared states a held start skipped.
// Registered as managed state; without it there is nothing to create.
struct RestoreHooks {
    std::function<Result<void>(const shell::AppHandle&)> initialize_after_restore;
};

// 64 lower-case hexadecimal digits as a digest; "invalid_digest" otherwise.
Result<backup::Digest> digest(std::string_view text);

// Every companion package in "companions" and "bundled-companions/companions" under `root`.
Result<void> verify_companions(const std::string& root, const shell::AppHandle& app);

// The end of a healthy resume: the skipped states, a new service generation, the completed record,
// then the journal turned into its completion record.
Result<void> finish_healthy_resume(backup::RestoreControl& control, const backup::Binding& binding,
                                   const shell::AppHandle& app, BackupRuntime& runtime,
                                   backup::Arrangement arrangement);

}  // namespace orvel::backup_runtime
