#pragma once
// Bringing the local service to a standstill before its data is touched, and the normal restart.
//
//   BackupRuntime::native_blockers    writers inside the gate and voice sessions that hold data
//   maintenance_progress              whether a drain reply says the service has drained
//   BackupRuntime::quiesce            gate blocked, writers gone, service drained, sealed, stopped
//   restart_normal                    the same for the restart command, then a new generation
//   confirm_wait / orvel_backup_wait  renews the wait of a quiesce past its deadline
//
// No lock is held across a maintenance request, a stop, a restart or a sleep; the gate, the
// operation lock and the voice runtime's lock are each taken alone.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/backup_runtime/backup_runtime.hpp"

namespace orvel::backup_runtime {

// The waits of quiesce and the normal restart. Registered as managed state by tests that shorten
// them; without one the defaults hold.
struct QuiesceTimings {
    std::chrono::milliseconds deadline{120'000};
    std::chrono::milliseconds poll{100};
};

// Where the voice runtime's snapshot comes from: the application registers it as managed state
// with the voice runtime it holds. Unset or answering nothing: there is no voice runtime.
struct VoiceSnapshotSource {
    std::function<std::optional<nlohmann::ordered_json>()> snapshot;
};

// The number of voice sessions in `snapshot` that still hold data: every recovery session that
// can be discarded, and one more while the task records, transcribes or holds a transcript not yet
// taken over.
std::uint64_t ulko_sessions(const nlohmann::ordered_json& snapshot);

// The drained flag of a drain reply, or the error code it carries.
Result<bool> maintenance_progress(const Json& reply);

// The normal restart of the local service; on success a new generation runs and the gate is open.
Result<void> restart_normal(const shell::AppHandle& app);

// Sets `wait_confirmed` for the current operation `operation_id` while its quiesce waits; answers
// a copy of its status, or "operation_not_waiting".
Result<Status> confirm_wait(BackupRuntime& runtime, std::string_view operation_id);

}  // namespace orvel::backup_runtime
