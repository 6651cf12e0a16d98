#include "orvel/backup_runtime/quiesce.hpp"

#include <thread>

#include "orvel/common/try.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {
namespace {

using Steady = std::chrono::steady_clock;

QuiesceTimings timings_of(const shell::AppHandle& app) {
    auto custom = app.state<QuiesceTimings>();
    return custom ? *custom : QuiesceTimings{};
}

std::optional<nlohmann::ordered_json> voice_snapshot(const shell::AppHandle& app) {
    auto source = app.state<VoiceSnapshotSource>();
    if (!source || !source->snapshot) return std::nullopt;
    return source->snapshot();
}

std::uint64_t ulko_count(const Json& blockers) {
    const auto& value = blockers["ulko_sessions"];
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 1;
}

// Both kinds of blockers gone: the gate holds no lease and no voice session holds data.
bool native_clear(const Admission& gate, const Json& blockers) {
    return gate.drained() && ulko_count(blockers) == 0;
}

Json member_or_null(const Json& reply, const char* key) {
    if (!reply.is_object()) return nullptr;
    auto found = reply.find(key);
    return found == reply.end() ? Json(nullptr) : *found;
}

// Runs `change` on the status of operation `id` under the operation lock.
template <class F>
void with_status(BackupRuntime& runtime, std::string_view id, F&& change) {
    runtime.with_operation([&](OperationSlot& slot) {
        if (slot.operation && slot.operation->durable.status.operation_id == id)
            change(slot.operation->durable.status);
    });
}

void set_blockers(Status& status, Json blockers) {
    if (!status.preview.is_object()) status.preview = Json::object();
    status.preview["blockers"] = std::move(blockers);
}

// Gives up a maintenance that has begun. The gate reopens only when the service took the cancel;
// otherwise it may still be sealed and the cancel's error is what the caller hears.
Result<void> cancel_maintenance(const shell::AppHandle& app, Admission& gate,
                                std::string_view operation_id, std::string first_error) {
    ORVEL_TRY(orvel::maintenance(app, operation_id, "cancel", 0));
    gate.unblock();
    return std::unexpected(std::move(first_error));
}

}  // namespace

std::uint64_t ulko_sessions(const nlohmann::ordered_json& snapshot) {
    static const Json::json_pointer sessions_at("/recovery_sessions");
    static const Json::json_pointer phase_at("/task/phase");
    std::uint64_t count = 0;
    if (!snapshot.is_object()) return count;
    if (snapshot.contains(sessions_at) && snapshot.at(sessions_at).is_array()) {
        // A session that can never be discarded (a stray file named like one) would hold every
        // backup for ever; it holds no recording either.
        for (const auto& entry : snapshot.at(sessions_at)) {
            const bool stray =
                entry.is_object() && entry.contains("discardable") && entry["discardable"] == false;
            count += stray ? 0 : 1;
        }
    }
    if (snapshot.contains(phase_at) && snapshot.at(phase_at).is_string()) {
        const auto& phase = snapshot.at(phase_at).get_ref<const std::string&>();
        if (phase == "recording" || phase == "transcribing" || phase == "transcript_ready") ++count;
    }
    return count;
}

Json BackupRuntime::native_blockers(const shell::AppHandle& app) {
    // The gate's lock is released before the voice runtime's lock is taken.
    const std::uint64_t writers = admission()->writers();
    const auto snapshot = voice_snapshot(app);
    return Json{{"native_writers", writers},
                {"ulko_sessions", snapshot ? ulko_sessions(*snapshot) : 0}};
}

Result<bool> maintenance_progress(const Json& reply) {
    if (!reply.is_object()) return false;
    if (auto code = reply.find("error_code"); code != reply.end() && !code->is_null()) {
        if (code->is_string() &&
            code->get_ref<const std::string&>() == "maintenance_quiesce_failed")
            return std::unexpected("maintenance_quiesce_failed");
        return std::unexpected("maintenance_failed");
    }
    auto drained = reply.find("drained");
    auto active = reply.find("active_count");
    return drained != reply.end() && drained->is_boolean() && drained->get<bool>() &&
           active != reply.end() && active->is_number_integer() && active->get<std::int64_t>() == 0;
}

Result<void> BackupRuntime::quiesce(const std::shared_ptr<BackupRuntime>& runtime,
                                    const shell::AppHandle& app, const Status& operation,
                                    const backup::Cancellation& cancel) {
    Admission& gate = *runtime->admission();
    if (auto blocked = gate.block(); !blocked) return std::unexpected(std::string(blocked.error()));
    if (auto waiting = runtime->phase(Phase::Waiting); !waiting) {
        gate.unblock();
        return std::unexpected(waiting.error());
    }
    const QuiesceTimings timings = timings_of(app);
    const std::string& id = operation.operation_id;
    bool begun = false;
    // Every way out before a successful seal: cancel what has begun, reopen the gate.
    auto give_up = [&](std::string error) -> Result<void> {
        if (begun) return cancel_maintenance(app, gate, id, std::move(error));
        gate.unblock();
        return std::unexpected(std::move(error));
    };

    auto deadline = Steady::now() + timings.deadline;
    if (cancel.is_cancelled()) return give_up("cancelled");
    for (;;) {
        if (orvel::generation(app) != operation.generation) return give_up("generation_changed");
        Json blockers = runtime->native_blockers(app);
        Json progress = {{"active_count", nullptr}, {"writers", nullptr}};
        if (!begun && native_clear(gate, blockers)) {
            if (auto begin = orvel::maintenance(app, id, "begin", 0); !begin)
                return give_up(begin.error());
            begun = true;
        }
        if (begun) {
            auto drain = orvel::maintenance(app, id, "drain", 0);
            if (!drain) return give_up(drain.error());
            progress = std::move(*drain);
        }

        const Result<bool> drained = maintenance_progress(progress);
        // A code from the service is shown while the wait goes on; the next reply may clear it.
        with_status(*runtime, id, [&](Status& status) {
            status.error_code =
                drained ? std::nullopt : std::optional<std::string>(drained.error());
            set_blockers(status, Json{{"native", blockers},
                                      {"backend", member_or_null(progress, "writers")},
                                      {"backend_count", member_or_null(progress, "active_count")},
                                      {"wait_confirmation_required", false}});
        });

        if (begun && drained.value_or(false) && native_clear(gate, blockers)) {
            if (auto seal = orvel::maintenance(app, id, "seal", 0); !seal)
                return give_up(seal.error());
            // Sealed: the gate stays blocked until the service runs again, whatever the stop says.
            return orvel::stop_for_backup(app, operation.generation);
        }

        if (Steady::now() >= deadline) {
            with_status(*runtime, id, [](Status& status) {
                if (status.preview.is_object() && status.preview.contains("blockers"))
                    status.preview["blockers"]["wait_confirmation_required"] = true;
            });
            // No giving up on our own: the user confirms another wait, or cancels.
            for (;;) {
                const bool confirmed = runtime->with_operation(
                    [](OperationSlot& slot) { return std::exchange(slot.wait_confirmed, false); });
                if (confirmed) break;
                if (cancel.is_cancelled()) return give_up("cancelled");
                std::this_thread::sleep_for(timings.poll);
            }
            deadline = Steady::now() + timings.deadline;
            continue;
        }

        std::this_thread::sleep_for(timings.poll);
        if (cancel.is_cancelled()) return give_up("cancelled");
    }
}

Result<void> restart_normal(const shell::AppHandle& app) {
    auto runtime = app.state<BackupRuntime>();
    if (!runtime) return std::unexpected("native_unavailable");
    Admission& gate = *runtime->admission();

    if (gate.blocked()) {
        // An earlier restart or operation left the gate blocked: only a service whose end is
        // proven, with no operation running and no restore waiting, is started again.
        const bool running = runtime->with_operation(
            [](OperationSlot& slot) { return slot.operation.has_value() && slot.running; });
        bool journal = false;
        if (backup::RestoreControl* control = runtime->control()) {
            auto pending = control->pending();
            if (!pending) return std::unexpected(storage_text(pending.error()));
            journal = pending->has_value();
        }
        const bool proven = orvel::normal_restart_exit_proven(app);
        if (running) return std::unexpected("operation_busy");
        if (journal) return std::unexpected("restore_not_resumed");
        if (!proven) return std::unexpected("sidecar_exit_unproven");
        // Whatever the start answers, the gate opens: a service that cannot start must not keep
        // imports and recordings out until the application ends.
        auto restarted = orvel::restart_after_backup(app);
        gate.unblock();
        if (!restarted) return std::unexpected(restarted.error());
        return {};
    }

    if (auto blocked = gate.block(); !blocked) return std::unexpected(std::string(blocked.error()));
    // This restart owns the gate from here: every way out, failed or not, opens it again. A
    // maintenance that has begun is cancelled first, so the service takes writes again too.
    auto give_up = [&](std::string error) -> Result<void> {
        gate.unblock();
        return std::unexpected(std::move(error));
    };
    auto id = operation_id();
    if (!id) return give_up(id.error());
    const QuiesceTimings timings = timings_of(app);
    const std::uint64_t generation = orvel::generation(app);
    const auto deadline = Steady::now() + timings.deadline;

    while (!native_clear(gate, runtime->native_blockers(app))) {
        if (Steady::now() >= deadline) return give_up("maintenance_timeout");
        std::this_thread::sleep_for(timings.poll);
    }

    auto start_again = [&]() -> Result<void> {
        auto restarted = orvel::restart_after_backup(app);
        if (!restarted) return give_up(restarted.error());
        gate.unblock();
        return {};
    };
    // A service that crashed or never became ready has no generation to drain, and its end is
    // proven: there is nothing to stop, only a service to start again.
    if (orvel::service_down_proven(app)) return start_again();

    auto cancel_and_give_up = [&](std::string error) -> Result<void> {
        auto cancelled = orvel::maintenance(app, *id, "cancel", 0);
        return give_up(cancelled ? std::move(error) : cancelled.error());
    };
    if (auto begin = orvel::maintenance(app, *id, "begin", 0); !begin)
        return give_up(begin.error());
    for (;;) {
        auto drain = orvel::maintenance(app, *id, "drain", 0);
        if (!drain) return cancel_and_give_up(drain.error());
        auto drained = maintenance_progress(*drain);
        if (!drained) return cancel_and_give_up(drained.error());
        if (*drained && native_clear(gate, runtime->native_blockers(app))) break;
        if (Steady::now() >= deadline) return cancel_and_give_up("maintenance_timeout");
        std::this_thread::sleep_for(timings.poll);
    }
    if (auto seal = orvel::maintenance(app, *id, "seal", 0); !seal)
        return cancel_and_give_up(seal.error());

    if (auto stopped = orvel::stop_for_backup(app, generation); !stopped)
        return give_up(stopped.error());
    return start_again();
}

Result<Status> confirm_wait(BackupRuntime& runtime, std::string_view operation_id) {
    return runtime.with_operation([&](OperationSlot& slot) -> Result<Status> {
        if (!slot.operation || slot.operation->durable.status.operation_id != operation_id ||
            slot.operation->durable.status.phase != Phase::Waiting || !slot.running) {
            return std::unexpected("operation_not_waiting");
        }
        slot.wait_confirmed = true;
        return slot.operation->durable.status;
    });
}

}  // namespace orvel::backup_runtime
