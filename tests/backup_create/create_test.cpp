// A backup made end to end: the application's stand-in local service as the real child, the
// stand-in backup worker as the real worker process, Debian's `age` opening the published archive.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "../app/backup_site.hpp"
#include "age_tool.hpp"
#include "orvel/backup/sys.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace br = orvel::backup_runtime;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orvel::backup_site::BackupSite;
using orvel::backup_site::eventually;
using orvel::backup_site::make_temp;

// Shared by the backup and by the age runs that open its archive, so both sides must keep using
// this constant.
constexpr const char* kPassphrase = "correct horse battery staple";
// 32 MiB, added to the estimate when a test decides whether the destination has enough room.
constexpr std::uint64_t kMargin = 33'554'432;

// A file that is missing or cannot be opened gives an empty string, so callers that care check for
// existence separately.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Creates missing parent folders first and replaces the content of an existing file.
void write_all(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Keys are paths relative to the root, so trees at two different places compare equal when
    // names and bytes match. Empty folders leave no trace in the map.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows symbolic links, so a link to a file would pass without the
        // second condition.
        if (entry.is_regular_file() && !entry.is_symlink())
            out[fs::relative(entry.path(), root).string()] = read_all(entry.path());
    }
    return out;
}

// Gives the digest as lower-case hex, the form in which the status and the receipt are compared
// with it.
std::string file_sha256(const fs::path& path) {
    const std::string bytes = read_all(path);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return orvel::hex_lower(std::span<const std::uint8_t>(digest, length));
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize. A failed call
// returns 0, which reads as no room.
std::uint64_t available(const fs::path& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// Fixture with a small, known data root and a runtime. A test sets its scenarios, calls start_app
// and then backup, and afterwards compares the outcome with the status, the receipt and the files
// on disk.
class Backup : public BackupSite {
protected:
    void SetUp() override {
        make_site("orvel-create-", "companions");
        // A skip or a fatal failure inside make_site returns from that function only, so SetUp has
        // to stop here itself.
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* dir : {".data-backup-control", "out"}) {
            fs::create_directories(root_ / dir);
            ::chmod((root_ / dir).c_str(), 0700);
        }
        // The fixed seed makes the database file the same in each run.
        std::mt19937 random(7);
        std::string database(300'000, '\0');
        for (auto& c : database) c = static_cast<char>(random());
        // These four files hold 300,000 + 4 + 10 + 0 = 300,014 bytes. The first test checks both
        // totals, so a change here must be carried over there.
        write_all(data_ / "memory.db", database);
        write_all(data_ / "notes" / "a.md", "# a\n");
        write_all(data_ / "notes" / "deep" / "with space.md", "deep note\n");
        write_all(data_ / "empty", "");
        destination_ = root_ / "out" / "Orvel-backup.age";
        use_runtime();
    }

    // The switches are one comma-separated string in a file, and a later call replaces the earlier
    // string.
    void worker_scenario(const std::string& switches) {
        write_all(root_ / "res" / "orvel-sidecar" / "backup-worker-scenario", switches);
    }

    void start_app() { start_site(br::QuiesceTimings{.deadline = 20'000ms, .poll = 20ms}); }

    // Signal 0 delivers nothing and only tests whether the process exists. The check for pid 0
    // comes first because kill(0, 0) addresses the caller's own process group and would succeed
    // without any service.
    bool service_running() {
        const std::uint32_t pid = service_pid();
        return pid != 0 && !exit_proven() && ::kill(static_cast<pid_t>(pid), 0) == 0 &&
               published().port != 0;
    }
    // An error and an absent status both turn into a default Status, so callers can compare fields
    // without unwrapping.
    br::Status current() {
        auto status = runtime_->status(std::nullopt);
        return status && status->has_value() ? **status : br::Status{};
    }

    // The command's part of a backup: admit the operation, run the flow on its own thread, record
    // its outcome. `watch` sees every phase the status shows meanwhile.
    br::Result<void> backup(std::optional<Json> ui_preferences = std::nullopt,
                            std::function<void(br::Phase)> watch = {}) {
        auto started = runtime_->start(br::Kind::Backup, generation());
        EXPECT_TRUE(started.has_value()) << started.error();
        if (!started) return std::unexpected(started.error());
        // Kept for work_dir() and for the checks on the receipt, which name the operation by this
        // id.
        operation_id_ = started->operation_id;
        // The lambda captures by reference. That holds because the function waits in flow.get()
        // before its locals go away.
        auto flow = std::async(std::launch::async, [&] {
            return br::BackupRuntime::create(runtime_, app(), destination_.string(),
                                             orvel::SecretBuffer::from_text(kPassphrase),
                                             ui_preferences);
        });
        std::optional<br::Phase> last;
        // Looks at the status about once a millisecond, so a phase that comes and goes between two
        // looks is not recorded.
        while (flow.wait_for(1ms) != std::future_status::ready) {
            const br::Phase now = current().phase;
            if (now != last) {
                phases_.push_back(now);
                // watch runs on the test's thread while the flow continues on its own, so a cancel
                // from it truly arrives in the middle of the work.
                if (watch) watch(now);
                last = now;
            }
        }
        auto outcome = flow.get();
        // The final phase is read after terminal() has recorded the outcome. It is appended
        // without comparison, so the last phase may stand in the list twice.
        runtime_->terminal(outcome);
        phases_.push_back(current().phase);
        return outcome;
    }

    // Does nothing when the slot holds no operation. The token is reached through with_operation,
    // as the flow may be running on another thread.
    void cancel() {
        runtime_->with_operation([](br::OperationSlot& slot) {
            if (slot.operation) slot.operation->cancel->cancel();
        });
    }

    // Meaningful only once backup() has stored the operation id; before that it names the work
    // root itself.
    fs::path work_dir() const { return fs::path(runtime_->work_root()) / operation_id_; }

    fs::path destination_;
    std::string operation_id_;
    // Phases in the order they were seen, with repeats left out except possibly at the end.
    std::vector<br::Phase> phases_;
};

TEST_F(Backup, ThePublishedArchiveOpensWithAgeAndHoldsExactlyTheDataRoot) {
    start_app();
    // Generation and pid are taken before the backup, so that the restart can be recognised by
    // both having changed.
    const std::uint64_t before = generation();
    const std::uint32_t pid = service_pid();

    auto outcome = backup();

    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The service was stopped for the snapshot only, and runs again with the gate open.
    EXPECT_FALSE(gate_blocked());
    // Exactly one step up: the service was started again once, not several times.
    EXPECT_EQ(generation(), before + 1);
    EXPECT_NE(service_pid(), pid);
    EXPECT_TRUE(service_running());
    const auto requests = operations();
    // Fatal, because front() and back() below must not be called on an empty list.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "begin");
    EXPECT_EQ(requests.back(), "seal");

    // The phases shown, in their order (the short ones may pass between two looks).
    const std::vector<br::Phase> order = {
        br::Phase::Inventory,  br::Phase::Waiting,   br::Phase::Snapshot,   br::Phase::Restarting,
        br::Phase::Encrypting, br::Phase::Verifying, br::Phase::Publishing, br::Phase::Complete};
    // Position of the last phase matched. Each search starts there and not one further, so a
    // repeated Complete still matches. For example Waiting, Snapshot, Encrypting moves it 1, 2, 4,
    // skipping Restarting; a Snapshot after that would find nothing and fail.
    std::size_t at = 0;
    for (const br::Phase seen : phases_) {
        const auto found =
            std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), seen);
        ASSERT_NE(found, order.end()) << "phase out of order: " << br::phase_text(seen);
        at = static_cast<std::size_t>(found - order.begin());
    }
    // The order check alone would accept a list with phases left out, so these four must have been
    // seen.
    for (const br::Phase must :
         {br::Phase::Waiting, br::Phase::Snapshot, br::Phase::Encrypting, br::Phase::Complete}) {
        EXPECT_NE(std::find(phases_.begin(), phases_.end(), must), phases_.end())
            << br::phase_text(must);
    }

    // The status, the receipt and the record agree with the file at the destination.
    ASSERT_TRUE(fs::exists(destination_));
    // Computed here from the bytes on disk, so the digests in status and receipt are held against
    // the file and not just against each other.
    const std::string cipher = file_sha256(destination_);
    const br::Status status = current();
    EXPECT_EQ(status.phase, br::Phase::Complete);
    EXPECT_EQ(status.error_code, std::nullopt);
    EXPECT_EQ(status.cipher_digest, cipher);
    EXPECT_EQ(status.completed_files, 4u);
    // 300,000 for memory.db, 4 for a.md, 10 for the deep note and nothing for the empty file.
    EXPECT_EQ(status.completed_bytes, 300'000u + 4 + 10);
    EXPECT_EQ(status.result["completed_files"], 4);
    EXPECT_EQ(status.result["completed_bytes"], 300'014);
    EXPECT_TRUE(status.result["restore_outcome"].is_null());
    ASSERT_TRUE(status.result["completed_at"].is_string());
    const auto receipt = runtime_->last_success();
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->operation_id, operation_id_);
    EXPECT_EQ(receipt->cipher_digest, cipher);
    EXPECT_EQ(receipt->path, destination_.string());
    EXPECT_EQ(receipt->completed_files, 4u);
    // Compares the timestamps as text: the receipt's time may equal the operation's completion
    // time but not come after it.
    EXPECT_LE(receipt->completed_at, status.result["completed_at"].get<std::string>());
    EXPECT_EQ(status.last_successful_backup, receipt->public_form());
    auto stored = orvel::json::parse_strict(read_all(control_dir() / "backup-success.json"));
    ASSERT_TRUE(stored.has_value());
    // If the stored JSON cannot be read as a receipt, the default value takes its place and the
    // comparison fails in the ordinary way.
    EXPECT_EQ(br::LastSuccess::from_json(*stored).value_or(br::LastSuccess{}), *receipt);
    runtime_->with_operation([&](br::OperationSlot& slot) {
        // A fatal failure inside the lambda leaves only the lambda, and the test goes on after it.
        ASSERT_TRUE(slot.operation.has_value());
        EXPECT_EQ(slot.operation->archive, destination_.string());
        EXPECT_FALSE(slot.running);
    });
    EXPECT_FALSE(fs::exists(control_dir() / "lifecycle.json"));

    // No plaintext copy of the data, and no second copy of the archive, stays behind.
    EXPECT_FALSE(fs::exists(work_dir() / "payload.tar"));
    EXPECT_FALSE(fs::exists(work_dir() / "archive.age"));
    // Counts the entries of the output folder; the archive must be alone there.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()), 1);

    // Debian's age opens it with the passphrase; the tar inside is the data root, byte for byte.
    const fs::path opened = root_ / "opened.tar";
    auto decrypted = orvel::backup::test::run_age(
        {"--decrypt", "--output", opened.string(), destination_.string()}, kPassphrase);
    // The transcript is printed on failure, since the exit code alone would not tell why age
    // refused.
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.transcript;
    const fs::path extracted = root_ / "extracted";
    fs::create_directories(extracted);
    // The single quotes keep unusual characters in the temporary path away from the shell.
    const std::string untar =
        "tar -xf '" + opened.string() + "' -C '" + extracted.string() + "' 2>&1";
    ASSERT_EQ(std::system(untar.c_str()), 0);
    // Equal maps mean the same relative names with the same bytes, with no file missing and none
    // added.
    EXPECT_EQ(tree(extracted), tree(data_));

    // After the application starts again, the receipt answers for the backup.
    br::BackupRuntime::Inputs inputs;
    // A second runtime over the same folders knows nothing from the first one's memory, so what it
    // reports below must come from disk.
    inputs.home = root_;
    inputs.data_root = data_;
    inputs.work_root = root_ / "work";
    auto reopened = br::BackupRuntime::open_at(inputs);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    auto later = (*reopened)->status(std::nullopt);
    ASSERT_TRUE(later.has_value() && later->has_value());
    EXPECT_EQ((*later)->operation_id, operation_id_);
    // The operation id survives, but the generation is 0, because the backup ran under the earlier
    // runtime.
    EXPECT_EQ((*later)->generation, 0u);
    EXPECT_EQ((*later)->phase, br::Phase::Complete);
    EXPECT_EQ((*later)->cipher_digest, cipher);
    EXPECT_EQ((*later)->last_successful_backup, receipt->public_form());

    // A wrong passphrase does not open it.
    auto refused = orvel::backup::test::run_age(
        {"--decrypt", "--output", (root_ / "wrong.tar").string(), destination_.string()},
        "not the passphrase");
    // Only the exit code matters here; the wording of age's refusal is left open.
    EXPECT_NE(refused.exit_code, 0);
}

TEST_F(Backup, TheFrontEndsPreferencesTravelInTheArchiveBesideTheData) {
    start_app();
    auto outcome = backup(Json{{"theme", "dark"}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const fs::path opened = root_ / "opened.tar";
    auto decrypted = orvel::backup::test::run_age(
        {"--decrypt", "--output", opened.string(), destination_.string()}, kPassphrase);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.transcript;
    const fs::path extracted = root_ / "extracted";
    fs::create_directories(extracted);
    ASSERT_EQ(
        std::system(("tar -xf '" + opened.string() + "' -C '" + extracted.string() + "'").c_str()),
        0);
    // The preferences are the one file more than the data root holds. They are checked first, then
    // erased, so that the rest can be compared with the data as a whole.
    auto files = tree(extracted);
    ASSERT_TRUE(files.contains("ui-preferences.json"));
    // The exact compact text, so a change of spacing in the serialised JSON would fail here too.
    EXPECT_EQ(files["ui-preferences.json"], R"({"theme":"dark"})");
    files.erase("ui-preferences.json");
    EXPECT_EQ(files, tree(data_));
    EXPECT_FALSE(fs::exists(work_dir() / "payload.tar"));
    // The preferences are plaintext as well, so their copy must leave the work directory along
    // with the payload.
    EXPECT_FALSE(fs::exists(work_dir() / "ui-preferences.json"));
}

// ---- Ways a backup ends without an archive --------------------------------------------------

struct EndCase {
    const char* name;
    const char* worker;   // the worker's switches
    const char* service;  // the next local service's switches, set after the first one runs
    // The phase in which the test cancels; empty means no cancel.
    std::optional<br::Phase> cancel_in;
    // Puts a file of the user's at the destination beforehand; it must come through unchanged.
    bool destination_taken;
    const char* error;  // "" for a backup that completes
    // False means the backup ended before the service was involved: no requests, the same pid and
    // the same generation.
    bool service_touched;
    // True when the service failed to come back, which leaves the gate blocked until a later
    // restart.
    bool gate_blocked_after;
    const char* first_service = "";  // the switches of the service running when the backup starts
    // 0 keeps the runtime's own worker options.
    std::chrono::milliseconds worker_deadline{0};
    // A plain function pointer, so the lambdas in the cases must not capture anything.
    void (*data)(const fs::path& root) = nullptr;  // changes the data root before the backup
};

// Fills the data root up to `total` entries, files and folders counted together.
void fill_to(const fs::path& root, std::size_t total) {
    // Entries already in the root count too, so the total is what a walk of the finished tree
    // would find.
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        ++count;
    for (int folder = 0; count < total; ++folder) {
        const fs::path dir = root / "bulk" / std::to_string(folder);
        fs::create_directories(dir);
        // The first round creates both "bulk" and "0", later rounds just their own folder.
        // Starting from 6 with a total of 200: folder 0 gives 8, its files 108, folder 1 gives
        // 109, and 91 files reach 200. At least two entries must be lacking at the start, or the
        // first round overshoots.
        count += folder == 0 ? 2 : 1;
        for (int file = 0; file < 100 && count < total; ++file, ++count)
            std::ofstream(dir / std::to_string(file)) << file;
    }
}

// Adds a parameter to the existing fixture through WithParamInterface, so plain TEST_F tests can
// go on using Backup without one.
class BackupEnds : public Backup, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BackupEnds, WithTheServiceRunningAgainAndNoPlaintextLeft) {
    const EndCase& c = GetParam();
    worker_scenario(c.worker);
    // Written before start_app, because these switches are meant for the service that is running
    // when the backup begins.
    service_scenario(c.first_service);
    start_app();
    if (c.worker_deadline.count() > 0) {
        br::WorkerOptions options;
        options.deadline = c.worker_deadline;
        runtime_->set_worker_options(options);
    }
    // The first service already runs, so these switches concern the one started after the
    // snapshot. The shorter probe deadline keeps the test from waiting long for a service that
    // will not answer.
    if (*c.service) {
        service_scenario(c.service);
        neighbours_->probe.deadline = 1s;
    }
    if (c.destination_taken) write_all(destination_, "the user's own file");
    // The data root changes after the service has started but before the backup is admitted.
    if (c.data) c.data(data_);
    const std::uint64_t before = generation();
    const std::uint32_t pid = service_pid();

    // The cancel is sent from the polling loop, the first time the chosen phase is seen.
    auto outcome = backup(std::nullopt, [&](br::Phase phase) {
        if (c.cancel_in && phase == *c.cancel_in) cancel();
    });

    const br::Status status = current();
    if (*c.error == '\0') {
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(status.phase, br::Phase::Complete);
        EXPECT_TRUE(fs::exists(destination_));
    } else {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(status.error_code, c.error);
        // A cancel has a final phase of its own; the other errors end in Failed.
        EXPECT_EQ(status.phase, std::string_view(c.error) == "cancelled" ? br::Phase::Cancelled
                                                                         : br::Phase::Failed);
        if (c.destination_taken) {
            EXPECT_EQ(read_all(destination_), "the user's own file");
        } else {
            EXPECT_FALSE(fs::exists(destination_));
        }
        // One entry is the user's own file, zero is an empty folder; a higher count would be a
        // leftover of the publication.
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()),
                  c.destination_taken ? 1 : 0)
            << "no temporary copy stays beside the destination";
        EXPECT_FALSE(runtime_->last_success().has_value());
        EXPECT_FALSE(fs::exists(control_dir() / "backup-success.json"));
    }
    EXPECT_FALSE(fs::exists(work_dir() / "payload.tar")) << "plaintext left in the work directory";
    EXPECT_EQ(gate_blocked(), c.gate_blocked_after);

    const auto requests = operations();
    // Three independent signs that the service was left alone: it got no requests, kept its
    // process and did not advance the generation.
    if (!c.service_touched) {
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(service_pid(), pid);
        EXPECT_EQ(generation(), before);
    } else if (!c.gate_blocked_after) {
        EXPECT_TRUE(service_running());
    }
    if (c.gate_blocked_after) {
        // The service did not come back; the next restart finds the gate blocked and starts it.
        EXPECT_FALSE(service_running());
        // The failed service must be gone before a new one is started; its exit can take a moment,
        // hence the wait.
        ASSERT_TRUE(eventually([&] { return exit_proven(); }));
        service_scenario("");
        // Undoes the one-second deadline from above, so that a healthy service has time to answer.
        neighbours_->probe.deadline = 20s;
        // Shows that the blocked gate is recoverable: an ordinary restart opens it and brings the
        // service up.
        auto restarted = br::restart_normal(app());
        ASSERT_TRUE(restarted.has_value()) << restarted.error();
        EXPECT_FALSE(gate_blocked());
        EXPECT_TRUE(service_running());
    }
}

const std::string kZeros(64, '0');
// Well formed, 64 lower-case hex digits, but not the digest of the payload, so the backup ends
// with archive_digest_changed. The cases keep bare pointers from c_str(), so these strings must
// live for the whole run.
const std::string kWrongDigest = "payload-sha256=" + kZeros + ",only=snapshot";
// The right length in the wrong case: this is refused as invalid_digest, before any question of
// whether it matches.
const std::string kUpperDigest = "payload-sha256=" + std::string(64, 'A') + ",only=snapshot";

// The estimate in the first case is 2^62, which no real disk can hold, yet doubling it still fits
// in 64 unsigned bits. The last two cases fix the entry limit from both sides: 10,000 completes
// and 10,001 is refused. The name becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupEnds,
    ::testing::Values(
        EndCase{"no_room_at_destination",
                "estimated-bytes=4611686018427387904",
                "",
                {},
                false,
                "insufficient_space",
                false,
                false},
        EndCase{"no_estimate_no_check", "estimated-bytes=none", "", {}, false, "", true, false},
        EndCase{"cancel_during_inventory", "until-cancel,only=inventory", "", br::Phase::Inventory,
                false, "cancelled", false, false},
        EndCase{"cancel_while_waiting", "", "", br::Phase::Waiting, false, "cancelled", true, false,
                "maintenance-writers=200"},
        EndCase{"cancel_during_snapshot", "until-cancel,only=snapshot", "", br::Phase::Snapshot,
                false, "cancelled", true, false},
        EndCase{"cancel_during_encryption", "", "", br::Phase::Encrypting, false, "cancelled", true,
                false},
        EndCase{"snapshot_fails",
                "error=disk_full,only=snapshot",
                "",
                {},
                false,
                "disk_full",
                true,
                false},
        EndCase{"snapshot_times_out",
                "hang,only=snapshot",
                "",
                {},
                false,
                "worker_timeout",
                true,
                false,
                "",
                3s},
        EndCase{"payload_digest_differs",
                kWrongDigest.c_str(),
                "",
                {},
                false,
                "archive_digest_changed",
                true,
                false},
        EndCase{"payload_digest_upper_case",
                kUpperDigest.c_str(),
                "",
                {},
                false,
                "invalid_digest",
                true,
                false},
        EndCase{"payload_digest_missing",
                "payload-sha256=none,only=snapshot",
                "",
                {},
                false,
                "worker_invalid_result",
                true,
                false},
        EndCase{"destination_appeared", "", "", {}, true, "destination_exists", true, false},
        EndCase{"restart_fails", "", "me-401", {}, false, "sidecar_restart_failed", true, true},
        // What a restore could not put back is refused before anything is encrypted.
        EndCase{"a_symbolic_link",
                "",
                "",
                {},
                false,
                "backup_entry_unsupported",
                true,
                false,
                "",
                0ms,
                [](const fs::path& root) { fs::create_symlink("a.md", root / "notes" / "link"); }},
        EndCase{"a_hard_link",
                "",
                "",
                {},
                false,
                "backup_entry_unsupported",
                true,
                false,
                "",
                0ms,
                [](const fs::path& root) {
                    // Both names lead to one inode, so the link count of each is two although both
                    // lie inside the data root.
                    fs::create_hard_link(root / "notes" / "a.md", root / "notes" / "again.md");
                }},
        EndCase{"one_entry_too_many",
                "",
                "",
                {},
                false,
                "backup_entry_limit",
                true,
                false,
                "",
                0ms,
                [](const fs::path& root) { fill_to(root, 10'001); }},
        EndCase{"entries_at_the_limit",
                "",
                "",
                {},
                false,
                "",
                true,
                false,
                "",
                0ms,
                [](const fs::path& root) { fill_to(root, 10'000); }}),
    [](const ::testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

// A cancel while the archive is being published either stops it with nothing at the destination,
// or comes too late and the backup completes; never anything in between.
TEST_F(Backup, ACancelDuringPublicationLeavesEitherNothingOrACompletedBackup) {
    start_app();
    // The flow keeps running while the cancel is sent, so either side may win; the test accepts
    // both endings and checks each for consistency.
    auto outcome = backup(std::nullopt, [&](br::Phase phase) {
        if (phase == br::Phase::Publishing) cancel();
    });
    const br::Status status = current();
    EXPECT_FALSE(fs::exists(work_dir() / "payload.tar"));
    if (outcome) {
        EXPECT_EQ(status.phase, br::Phase::Complete);
        // When the cancel came too late, the published file must be whole, which the matching
        // digest shows.
        EXPECT_EQ(status.cipher_digest, file_sha256(destination_));
        EXPECT_FALSE(fs::exists(work_dir() / "archive.age"));
    } else {
        EXPECT_EQ(outcome.error(), "cancelled");
        EXPECT_EQ(status.phase, br::Phase::Cancelled);
        // When the cancel won, neither the archive nor a partial copy may remain in the folder.
        EXPECT_TRUE(fs::is_empty(root_ / "out"));
        EXPECT_FALSE(runtime_->last_success().has_value());
    }
}

// A cancel that comes once the archive is proven, as the plaintext snapshot goes, still publishes
// nothing: it is seen before the archive is copied to the user's folder.
TEST_F(Backup, ACancelAfterTheProofPublishesNothing) {
    start_app();
    // The first removal of the flow is the snapshot's, right after the proof.
    orvel::backup::sys::arm(
        {.calls = orvel::backup::sys::Unlink, .nth = 1, .before = [&] { cancel(); }});
    auto outcome = backup();
    // Read before disarm(), while the count still belongs to this backup.
    const std::uint64_t removals = orvel::backup::sys::counted();
    orvel::backup::sys::disarm();
    // Without at least one removal the hook would not have fired, and the checks below would say
    // nothing about a cancel at that point.
    ASSERT_GE(removals, 1u);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "cancelled");
    EXPECT_EQ(current().phase, br::Phase::Cancelled);
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
    EXPECT_FALSE(runtime_->last_success().has_value());
    // phases_ is sampled and could miss a short phase, so the empty output folder above is the
    // firmer evidence.
    EXPECT_EQ(std::count(phases_.begin(), phases_.end(), br::Phase::Publishing), 0);
}

// The work root lives on a smaller file system than the destination: the payload and its archive
// would not fit there, and the backup is refused before the service is touched.
TEST_F(Backup, AWorkRootWithoutRoomForPayloadAndArchiveIsRefusedBeforeTheServiceStops) {
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    // Different device numbers mean two file systems. On a single one, the same free space would
    // serve both sides and the test could not tell them apart.
    ORVEL_NEED(::stat(shm.c_str(), &a) == 0 && ::stat(root_.c_str(), &b) == 0 &&
               a.st_dev != b.st_dev)
        << "/dev/shm on a file system of its own";
    const std::uint64_t work_free = available(shm);
    const std::uint64_t destination_free = available(root_ / "out");
    // Fits the destination with room to spare, but not twice over in the work root.
    const std::uint64_t estimate = work_free / 2 + 64 * 1024 * 1024;
    // The destination must hold the estimate and the margin with 256 MiB to spare, so that a
    // refusal can only come from the work root. In the example that is 4160 + 32 + 256 = 4448 MiB.
    ORVEL_NEED(destination_free >= estimate + kMargin + 256 * 1024 * 1024)
        << "a temporary folder on a file system with more room than /dev/shm";
    const fs::path work_root = make_temp(shm, "orvel-create-work-");
    ASSERT_FALSE(work_root.empty());
    // Replaces the runtime made in SetUp with one on the smaller work root; it comes before
    // start_app so that the service starts under the new one.
    use_runtime(nullptr, work_root);
    worker_scenario("estimated-bytes=" + std::to_string(estimate));
    start_app();
    const std::uint32_t pid = service_pid();

    auto outcome = backup();

    // The work root lies outside the fixture's folder and is removed here, ahead of the
    // assertions, because a failing ASSERT would return before any later cleanup.
    std::error_code ignored;
    fs::remove_all(work_root, ignored);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "insufficient_space");
    EXPECT_EQ(current().phase, br::Phase::Failed);
    // No request reached the service, and the unchanged pid below confirms it was not restarted.
    EXPECT_TRUE(operations().empty());
    EXPECT_EQ(service_pid(), pid);
    EXPECT_FALSE(gate_blocked());
}

}  // namespace
