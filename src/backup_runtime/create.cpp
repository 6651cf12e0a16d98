// Backup creation: inventory, space check, quiesce, the worker's snapshot while the service is
// stopped, the service started again, then encryption with proof and publication while the user
// works again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "internal.hpp"
#include "orvel/backup_archive/archive.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {
namespace {

constexpr std::uint64_t kSpaceMargin = 33'554'432;
constexpr std::string_view kPayloadFile = "payload.tar";
constexpr std::string_view kArchiveFile = "archive.age";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A file in the work directory that must not outlive its use. It is removed only while the name
// still holds the file it was known as, so nothing put there meanwhile is ever deleted.
class WorkFile {
public:
    WorkFile(std::string work_dir, std::string_view name)
        : work_dir_(std::move(work_dir)), name_(name) {}
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    ~WorkFile() {
        if (armed_) remove();
    }

    // Records the identity of the file now under the name; a later removal insists on it.
    void capture() {
        if (auto id = identity_now()) identity_ = *id;
    }
    void arm() { armed_ = true; }
    void remove() noexcept {
        armed_ = false;
        auto dir = backup::Dir::open(work_dir_);
        if (!dir) return;
        std::optional<backup::Identity> target = identity_;
        if (!target) target = identity_now();
        if (target) dir->unlink_owned(name_, *target);
    }

private:
    std::optional<backup::Identity> identity_now() const {
        auto dir = backup::Dir::open(work_dir_);
        if (!dir) return std::nullopt;
        auto file = dir->open_file(name_, backup::OpenMode::Read);
        if (!file) return std::nullopt;
        auto id = backup::Identity::file(file->get());
        if (!id) return std::nullopt;
        return *id;
    }

    std::string work_dir_;
    std::string name_;
    std::optional<backup::Identity> identity_;
    bool armed_ = false;
};

// The estimate of the inventory's preview, when it is a non-negative integer.
std::optional<std::uint64_t> estimated_bytes(const Json& preview) {
    if (!preview.is_object()) return std::nullopt;
    auto found = preview.find("estimated_bytes");
    if (found == preview.end()) return std::nullopt;
    return detail::unsigned_of(*found);
}

// The destination needs room for the archive; the work root for the payload and its archive side
// by side, refused before the service is touched rather than late, after it was stopped.
Result<void> check_space(const Json& preview, const std::string& destination,
                         const std::string& work_dir) {
    const auto estimate = estimated_bytes(preview);
    if (!estimate) return {};
    auto split = backup::split_path(destination);
    if (!split) return fail("invalid_root");
    const std::uint64_t required = saturating_add(*estimate, kSpaceMargin);
    const auto at_destination = ORVEL_TRY(available_space(split->parent));
    if (at_destination < required) return fail("insufficient_space");
    const auto at_work = ORVEL_TRY(available_space(work_dir));
    if (at_work < saturating_add(required, required)) return fail("insufficient_space");
    return {};
}

// ---- what the payload holds ----------------------------------------------------------------

constexpr std::size_t kBlock = 512;

std::optional<std::uint64_t> tar_number(const std::uint8_t* field, std::size_t length) {
    if ((field[0] & 0x80) != 0) {  // base-256, as GNU tar writes large values
        std::uint64_t value = field[0] & 0x7f;
        for (std::size_t i = 1; i < length; ++i) {
            if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    }
    return value;
}

bool checksum_ok(const std::uint8_t* block) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    const auto recorded = tar_number(block + 148, 8);
    return recorded && *recorded == sum;
}

// The "size" record of a pax header, which replaces the next member's own.
std::optional<std::uint64_t> pax_size(std::string_view records) {
    while (!records.empty()) {
        const auto space = records.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::uint64_t length = 0;
        for (const char c : records.substr(0, space)) {
            if (c < '0' || c > '9' || length > records.size()) return std::nullopt;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length <= space + 1 || length > records.size()) return std::nullopt;
        const std::string_view record = records.substr(space + 1, length - space - 2);
        if (record.starts_with("size=")) {
            auto value = tar_number(reinterpret_cast<const std::uint8_t*>(record.data() + 5),
                                    record.size() - 5);
            if (!value || record.size() == 5) return std::nullopt;
            return value;
        }
        records.remove_prefix(length);
    }
    return std::nullopt;
}

// A restore puts back exactly what the payload holds, and its swap takes only folders and regular
// files, at most backup::TREE_ENTRY_LIMIT of them together. A payload it would refuse must not
// become a backup that reports success: that is known here, before anything is encrypted.
Result<void> restorable_payload(const std::string& path) {
    auto input = backup::private_input(path);
    if (!input) return std::unexpected(storage_text(input.error()));
    const int fd = input->get();
    std::uint8_t block[kBlock];
    std::uint64_t at = 0;
    std::uint64_t entries = 0;
    std::optional<std::uint64_t> next_size;  // from a pax header
    for (;;) {
        const ssize_t got = ::pread(fd, block, kBlock, static_cast<off_t>(at));
        if (got == 0) return {};  // a payload without its end blocks still ends here
        if (got != static_cast<ssize_t>(kBlock)) return fail("worker_invalid_result");
        if (std::all_of(block, block + kBlock, [](std::uint8_t b) { return b == 0; })) return {};
        if (!checksum_ok(block)) return fail("worker_invalid_result");
        auto size = tar_number(block + 124, 12);
        if (!size) return fail("worker_invalid_result");
        if (next_size) size = std::exchange(next_size, std::nullopt);
        const char type = static_cast<char>(block[156]);
        const std::uint64_t content = (*size + kBlock - 1) / kBlock * kBlock;
        if (content > backup::PLAINTEXT_LIMIT) return fail("worker_invalid_result");
        if (type == 'x') {
            if (*size > 65'536) return fail("worker_invalid_result");
            std::string records(static_cast<std::size_t>(*size), '\0');
            if (::pread(fd, records.data(), records.size(), static_cast<off_t>(at + kBlock)) !=
                static_cast<ssize_t>(records.size())) {
                return fail("worker_invalid_result");
            }
            next_size = pax_size(records);
        } else if (type == 'g' || type == 'L' || type == 'K') {
            // headers of the next member, or of the whole archive
        } else if (type == '0' || type == '\0' || type == '7' || type == 'S' || type == '5') {
            const std::string_view name(reinterpret_cast<const char*>(block),
                                        ::strnlen(reinterpret_cast<const char*>(block), 100));
            const bool top = type == '5' && (name == "." || name == "./");
            if (!top && ++entries > backup::TREE_ENTRY_LIMIT) return fail("backup_entry_limit");
        } else {
            // A symbolic or hard link, a device, a pipe: nothing a restore may put back.
            return fail("backup_entry_unsupported");
        }
        at += kBlock + content;
    }
}

}  // namespace

Result<void> BackupRuntime::create(const std::shared_ptr<BackupRuntime>& runtime,
                                   const shell::AppHandle& app, const std::string& destination,
                                   SecretBuffer passphrase,
                                   const std::optional<Json>& ui_preferences) {
    BackupRuntime& self = *runtime;

    // What will be backed up, and the operation it runs under.
    auto inventory = ORVEL_TRY(self.inventory(app));
    auto context = ORVEL_TRY(self.run_context());
    const std::string id = context.durable.status.operation_id;
    const backup::Cancellation& cancel = *context.cancel;

    // Room for the snapshot and the archive.
    if (auto space = check_space(context.durable.status.preview, destination, context.work_dir);
        !space)
        return space;

    // The service stops writing.
    if (auto quiet = quiesce(runtime, app, context.durable.status, cancel); !quiet) return quiet;
    // From here every way out takes the plaintext snapshot away, whatever the worker left of it.
    WorkFile payload(context.work_dir, kPayloadFile);
    payload.arm();
    auto snapshot = [&]() -> Result<Json> {
        ORVEL_TRY(self.phase(Phase::Snapshot));
        // The worker writes the plaintext snapshot.
        auto built =
            self.request(app, "snapshot", self.data_root(), context.work_dir, context.durable);
        if (!built) return built;
        const auto inventory_digest = inventory.find("inventory_sha256");
        (*built)["inventory_sha256"] = inventory_digest == inventory.end()
                                           ? nlohmann::json(nullptr)
                                           : nlohmann::json(*inventory_digest);
        (*built)["writer_stop_generation"] = context.durable.status.generation;
        if (ui_preferences)
            (*built)["ui_preferences"] = nlohmann::json::parse(ui_preferences->dump());
        return self.worker(app, *built, cancel);
    }();

    // The service runs again before anything else is reported; the gate reopens only then.
    (void)self.phase(Phase::Restarting);
    ORVEL_TRY(orvel::restart_after_backup(app));
    self.admission()->unblock();

    // The snapshot's digest as the worker reported it, and a payload a restore could read.
    if (!snapshot) return std::unexpected(snapshot.error());
    payload.capture();
    self.merge_result(*snapshot);
    if (auto set = self.phase(Phase::Encrypting); !set) return set;
    const auto reported = snapshot->find("payload_sha256");
    if (reported == snapshot->end() || !reported->is_string()) return fail("worker_invalid_result");
    const auto& digest_text = reported->get_ref<const std::string&>();
    if (!lower_hex_digest(digest_text)) return fail("invalid_digest");
    backup::Digest payload_digest{};
    const auto bytes = parse_hex(digest_text);
    if (!bytes || bytes->size() != payload_digest.size()) return fail("invalid_digest");
    std::copy(bytes->begin(), bytes->end(), payload_digest.begin());
    if (auto restorable = restorable_payload(backup::join_path(context.work_dir, kPayloadFile));
        !restorable)
        return restorable;

    // Encrypted and proven; then the plaintext has served its purpose.
    const std::string payload_path = backup::join_path(context.work_dir, kPayloadFile);
    const std::string archive_path = backup::join_path(context.work_dir, kArchiveFile);
    auto cipher = backup::encrypt_verified_tar(payload_path, archive_path, std::move(passphrase),
                                               payload_digest, cancel);
    payload.remove();
    if (!cipher) return std::unexpected(storage_text(cipher.error()));
    // The encrypted work copy stays until a published copy is proven.
    WorkFile archive(context.work_dir, kArchiveFile);
    archive.capture();

    // A cancel that came during the encryption ends the backup here.
    if (auto set = self.phase(Phase::Verifying); !set) return set;
    if (cancel.is_cancelled()) return fail("cancelled");

    // Published to the destination; the work copy goes once the published copy is proven.
    if (auto set = self.phase(Phase::Publishing); !set) return set;
    if (auto published = backup::publish_verified(archive_path, destination, id, *cipher, cancel);
        !published) {
        return std::unexpected(storage_text(published.error()));
    }
    archive.remove();
    const std::string cipher_text = hex_lower(*cipher);

    // The receipt of the last successful backup, on disk before it is reported.
    const auto current = ORVEL_TRY(self.status(id));
    if (!current.has_value()) return fail("operation_not_found");
    LastSuccess receipt;
    receipt.operation_id = id;
    receipt.cipher_digest = cipher_text;
    receipt.completed_at = rfc3339_utc(std::chrono::system_clock::now());
    receipt.completed_files = current->completed_files;
    receipt.completed_bytes = current->completed_bytes;
    receipt.path = destination;
    if (auto written =
            private_json(backup::join_path(self.control_dir(), detail::kSuccessFile), receipt);
        !written)
        return written;

    // Complete.
    self.set_last_success(receipt);
    return self.with_operation([&](OperationSlot& slot) -> Result<void> {
        if (!slot.operation || slot.operation->durable.status.operation_id != id)
            return fail("operation_not_found");
        Operation& operation = *slot.operation;
        operation.archive = destination;
        Status& status = operation.durable.status;
        status.cipher_digest = cipher_text;
        status.phase = Phase::Complete;
        status.result = Json{{"completed_at", rfc3339_utc(std::chrono::system_clock::now())},
                             {"completed_files", receipt.completed_files},
                             {"completed_bytes", receipt.completed_bytes},
                             {"restore_outcome", nullptr}};
        return {};
    });
}

}  // namespace orvel::backup_runtime
