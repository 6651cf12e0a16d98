#pragma once
// The backup and restore runtime: the one shared state of backups and restores in the application.
//
//   BackupRuntime::open(app)   start-up: data root, control directory with its lock, work root,
//                              lifecycle record, pending journal, success receipt, memory database
//   start / status / phase / run_context / merge_result / terminal   the current operation
//   persist / private_json / read_private / operation_id             the two private records
//   request / worker / discover / inventory                          the backup worker
//   create                                                           a backup, end to end
//   admit(app)                                                       a place on the writer gate
//
// Lock order: operation lock, then success lock, gate lock or journal lock; never the reverse. No
// lock is held while the worker runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/backup/admission.hpp"
#include "orvel/backup/backup.hpp"
#include "orvel/backup/restore_control.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::backup_runtime {

using Json = nlohmann::ordered_json;
template <typename T>
using Result = std::expected<T, std::string>;

// ---- records ------------------------------------------------------------------------------------

enum class Kind : std::uint8_t { Backup, Restore };
std::string_view kind_text(Kind kind);
std::optional<Kind> parse_kind(std::string_view text);

// In the order the front end lists them.
enum class Phase : std::uint8_t {
    Inventory,
    Waiting,
    Snapshot,
    Restarting,
    Encrypting,
    Verifying,
    Publishing,
    Prepared,
    Applying,
    RecoveryHalt,
    Resuming,
    RolledBack,
    Complete,
    Cancelled,
    Failed,
};
std::string_view phase_text(Phase phase);
std::optional<Phase> parse_phase(std::string_view text);

// What every backup and restore command answers; all eleven keys are always written.
struct Status {
    std::string operation_id;
    Kind kind = Kind::Backup;
    Phase phase = Phase::Inventory;
    std::uint64_t generation = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t completed_bytes = 0;
    std::optional<std::string> error_code;
    std::optional<std::string> cipher_digest;
    Json preview;  // null when absent
    Json result;   // null before completion
    Json last_successful_backup;

    Json to_json() const;
    // Unknown keys are ignored; the first six are required, the others may be absent or null.
    static Result<Status> from_json(const Json& value);
    friend bool operator==(const Status&, const Status&) = default;
};

// The persisted form of an operation ("lifecycle.json"). Unknown or repeated keys are refused.
struct Durable {
    Status status;
    std::optional<backup::Binding> binding;
    std::optional<std::string> resume_at;
    Json resume_receipt;  // null when absent
    std::uint64_t schema = 0;
    bool restored_paths = false;
    bool original_restored_paths = false;
    std::string original_memory;

    Json to_json() const;
    static Result<Durable> from_json(const Json& value);
    friend bool operator==(const Durable&, const Durable&) = default;
};

// The receipt of the last published backup ("backup-success.json").
struct LastSuccess {
    std::string operation_id;
    std::string cipher_digest;
    std::string completed_at;
    std::uint64_t completed_files = 0;
    std::uint64_t completed_bytes = 0;
    std::string path;

    Json to_json() const;
    // What the front end sees: the keys sorted, without "path".
    Json public_form() const;
    // Shape only: exactly the six keys with their kinds ("backup_receipt_invalid").
    static Result<LastSuccess> from_json(const Json& value);
    friend bool operator==(const LastSuccess&, const LastSuccess&) = default;
};

// The current backup or restore.
struct Operation {
    Durable durable;
    std::string work_dir;
    std::optional<std::string> archive;  // a published archive, for revealing it
    std::shared_ptr<backup::Cancellation> cancel = std::make_shared<backup::Cancellation>();
};

// The operation lock guards these three together.
struct OperationSlot {
    std::optional<Operation> operation;
    bool running = false;
    bool wait_confirmed = false;
    // The phase a task that ends well shows. `terminal` sets it as it clears `running`, so a page
    // never offers a step for a phase whose task still runs.
    std::optional<Phase> settles_as;
};

// Copies taken under the operation lock; the flows work on these.
struct RunContext {
    Durable durable;
    std::string work_dir;
    std::shared_ptr<backup::Cancellation> cancel;
};

// How the backup worker is run; tests shorten the deadline and the poll period.
struct WorkerOptions {
    std::chrono::milliseconds deadline{125'000};
    std::chrono::milliseconds poll{20};
    std::size_t stdout_limit = 32'768;
    std::size_t stderr_limit = 4'096;
    std::size_t request_limit = 65'536;
};

// ---- helpers ------------------------------------------------------------------------------------

// A fresh version 4 UUID from /dev/urandom; "native_unavailable" without it.
Result<std::string> operation_id();
// The text of a storage error (the backup code table).
std::string storage_text(backup::Error error);
// RFC 3339 in UTC: fraction of 3, 6 or 9 digits only when not zero, offset "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// Any RFC 3339 date and time.
bool valid_rfc3339(std::string_view text);
bool lower_hex_digest(std::string_view text);

// Compact JSON through the private state writer; the temporary name is "lifecycle-<id>.pending".
Result<void> private_json(const std::string& path, const Durable& record);
Result<void> private_json(const std::string& path, const LastSuccess& record);
// At most 64 KiB of a private regular file.
Result<std::string> read_private(const std::string& path);
// Bytes available to the user on the file system holding `path`, saturating.
Result<std::uint64_t> available_space(const std::string& path);

// Runs `program --backup-worker` for one request: cleared environment, bounded streams, the
// deadline, the cancel marker in the request's work directory, and the reply's checks. The reply
// keeps the key order the worker wrote.
Result<Json> run_worker(const std::filesystem::path& program, const nlohmann::json& request,
                        const backup::Cancellation& cancel, const WorkerOptions& options = {});

// ---- the runtime --------------------------------------------------------------------------------

class BackupRuntime {
public:
    // Everything the runtime is made of; `open` fills it from disk, tests may fill it by hand.
    struct Parts {
        std::string data_root;
        std::string control_dir;
        std::string work_root;
        std::optional<std::string> memory_db;
        std::unique_ptr<backup::RestoreControl> control;  // holds "control.lock"; may be null
        std::shared_ptr<Admission> admission = Admission::create();
        std::optional<Operation> operation;
        std::optional<LastSuccess> last_success;
        bool memory_in_data_root = false;
    };

    // Where start-up looks; `open(app)` takes them from the shell and the environment.
    struct Inputs {
        std::optional<std::filesystem::path> home;  // none: "native_path_unavailable"
        Result<std::filesystem::path> data_root = std::unexpected(std::string());
        std::filesystem::path work_root;           // <caches>/<identifier>/backup
        std::optional<std::string> memory_db_env;  // QEL_MEMORY_DB_PATH
    };

    explicit BackupRuntime(Parts parts);
    BackupRuntime(const BackupRuntime&) = delete;
    BackupRuntime& operator=(const BackupRuntime&) = delete;

    static Result<std::shared_ptr<BackupRuntime>> open(const shell::AppHandle& app);
    static Result<std::shared_ptr<BackupRuntime>> open_at(const Inputs& inputs);

    // The generation of the current operation's status, or 0.
    std::uint64_t generation_hint();

    // Admits a new operation of `kind` at `generation`; "operation_busy" while one holds it.
    Result<Status> start(Kind kind, std::uint64_t generation);
    // The current operation's status, the receipt's status, or nothing.
    Result<std::optional<Status>> status(std::optional<std::string_view> operation_id);
    Result<void> phase(Phase next);
    Result<void> phase(std::string_view next);
    Result<RunContext> run_context();
    // Folds a worker reply's counters and preview into the current status.
    void merge_result(const Json& reply);
    // Ends the current operation's task; an error picks the failed phase. What an operation that
    // no longer carries a restore binding left (work folder, staged or replaced trees) is removed.
    void terminal(const Result<void>& outcome);
    // Removes what the ended operation `operation_id` left; blocks while trees are removed.
    void sweep(const std::string& operation_id);
    // Writes "lifecycle.json" in `control_dir`.
    static Result<void> persist(const std::string& control_dir, const Durable& record);
    Result<void> persist(const Durable& record) const { return persist(control_dir_, record); }

    // ---- the backup worker ----
    // The base request of `action` for the operation `context`.
    Result<nlohmann::json> request(const shell::AppHandle& app, std::string_view action,
                                   const std::string& data_root, const std::string& work_dir,
                                   const Durable& context);
    // One worker process for one request.
    Result<Json> worker(const shell::AppHandle& app, const nlohmann::json& request,
                        const backup::Cancellation& cancel) const;
    Result<void> discover(const shell::AppHandle& app);
    Result<Json> inventory(const shell::AppHandle& app);
    void set_worker_options(WorkerOptions options);
    WorkerOptions worker_options() const;

    // ---- state the flows share ----
    const std::string& data_root() const noexcept { return data_root_; }
    const std::string& control_dir() const noexcept { return control_dir_; }
    const std::string& work_root() const noexcept { return work_root_; }
    const std::optional<std::string>& memory_db() const noexcept { return memory_db_; }
    // Null only in a runtime assembled without one.
    backup::RestoreControl* control() const noexcept { return control_.get(); }
    const std::shared_ptr<Admission>& admission() const noexcept { return admission_; }

    bool memory_in_data_root() const noexcept {
        return memory_in_data_root_.load(std::memory_order_acquire);
    }
    void set_memory_in_data_root(bool value) noexcept {
        memory_in_data_root_.store(value, std::memory_order_release);
    }
    // "memory.db" inside the data root while the flag is set; otherwise none.
    std::optional<std::filesystem::path> service_memory_db() const;

    std::optional<LastSuccess> last_success() const;
    void set_last_success(LastSuccess receipt);

    // Runs `f(OperationSlot&)` under the operation lock.
    template <class F>
    decltype(auto) with_operation(F&& f) {
        const std::lock_guard lock(operation_mutex_);
        return std::forward<F>(f)(slot_);
    }

    // ---- quiesce (quiesce.hpp) ----
    // {"native_writers", "ulko_sessions"}: the gate's leases, then the voice sessions holding data.
    Json native_blockers(const shell::AppHandle& app);
    // Blocks the gate, waits for writers and voice sessions, drains, seals and stops the service
    // of `operation`'s generation with a proven exit; the gate stays blocked on success.
    static Result<void> quiesce(const std::shared_ptr<BackupRuntime>& runtime,
                                const shell::AppHandle& app, const Status& operation,
                                const backup::Cancellation& cancel);

    // ---- restore (restore.hpp) ----
    Result<void> prepare(const shell::AppHandle& app, const std::string& source,
                         SecretBuffer passphrase);
    Result<RunContext> validate_binding(std::string_view operation_id, std::uint64_t generation,
                                        std::optional<std::string_view> archive_digest);
    Result<void> verify_prepared(const shell::AppHandle& app, const Durable& record,
                                 const std::string& work_dir, const std::string& staged,
                                 const backup::Cancellation& cancel);
    Result<void> apply(const shell::AppHandle& app, std::string_view operation_id,
                       std::uint64_t generation, std::string_view archive_digest);
    Result<void> resume(const shell::AppHandle& app, std::string_view operation_id,
                        std::uint64_t generation);
    Result<void> rollback(const shell::AppHandle& app, std::string_view operation_id,
                          std::uint64_t generation);

    // ---- backup creation (create.cpp) ----
    // The whole backup of the current operation, from the inventory to the archive published at
    // `destination`; blocks until done. The passphrase is wiped on every path.
    static Result<void> create(const std::shared_ptr<BackupRuntime>& runtime,
                               const shell::AppHandle& app, const std::string& destination,
                               SecretBuffer passphrase, const std::optional<Json>& ui_preferences);

private:
    Json public_receipt() const;  // takes the success lock

    std::string data_root_;
    std::string control_dir_;
    std::string work_root_;
    std::optional<std::string> memory_db_;
    std::unique_ptr<backup::RestoreControl> control_;
    std::shared_ptr<Admission> admission_;

    std::mutex operation_mutex_;
    OperationSlot slot_;

    mutable std::mutex success_mutex_;
    std::optional<LastSuccess> last_success_;

    std::atomic<bool> memory_in_data_root_{false};

    mutable std::mutex options_mutex_;
    WorkerOptions worker_options_;
};

// A lease on the gate of the application's runtime: "native_unavailable" without a runtime,
// "maintenance_active" while the gate is blocked.
std::expected<WriterLease, std::string_view> admit(const shell::AppHandle& app);

}  // namespace orvel::backup_runtime
