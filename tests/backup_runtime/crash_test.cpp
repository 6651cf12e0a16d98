// The crash harness at the level of the running application: a child process starts the
// application, prepares, applies and resumes (or rolls back) a restore with the stand-in service
// and its backup worker, and is killed right before its Nth flush or rename (or sees its Nth flush
// fail, or loses power right before its Nth flush: what it wrote, created, renamed or removed and
// had not yet flushed is taken back, the worker's staged tree included). A fresh process then
// starts the application as a user would and drives the restore to its end, forward or back.
// After each: the application starts, exactly one whole data tree is in place, byte for byte the
// backup's or the previous one, and the lifecycle record agrees with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvel/backup/sys.hpp"
#include "restore_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

namespace sys = backup::sys;

constexpr std::uint32_t kSteps = sys::Sync | sys::Rename;
constexpr int kShards = 6;

enum class Flow { Restore, Rollback };
enum class Mode { Kill, FailSync, PowerCut };

// The user's data, a backup of other data, laid out before any process is forked.
struct World {
    Home home;
    std::string archive = home.home + "/orvel-backup.age";
    std::string report = home.home + "/report.txt";
    std::string stale_receipt = home.home + "/receipt-before-rollback.json";
    Snapshot before;
    Snapshot backed_up;

    World() {
        home.make_root();
        write_file(home.root + "/notes/today.md", "changed after the backup");
        const std::string tree = home.home + "/backup-tree";
        make_dir(tree);
        write_file(tree + "/memory.db", "backed up memory");
        make_dir(tree + "/notes");
        write_file(tree + "/notes/a.md", "# a, as it was");
        write_file(tree + "/notes/b.bin", std::string(80'000, '\x11'));
        make_archive(tree, archive);
        backed_up = snapshot(tree);
        before = snapshot(home.root);
    }
};

void note(const World& w, const std::string& text) {
    write_file(w.report, text);
}

std::string error_of(const Result<void>& r) {
    return r ? std::string("ok") : r.error();
}

// Runs in a process of its own: the whole restore with the fault armed from the first step on.
[[noreturn]] void run_flows(const World& w, Flow flow, const sys::Fault& fault) {
    ::setpgid(0, 0);
    AppSite s(w.home);
    if (auto launched = s.launch(); !launched) {
        note(w, "first start: " + launched.error());
        ::_exit(2);
    }
    if (!eventually([&] { return s.service_running(); })) ::_exit(2);
    auto runtime = s.runtime();
    const std::uint64_t g = orvel::generation(s.app());
    auto started = runtime->start(Kind::Restore, g);
    if (!started) ::_exit(2);
    const std::string id = started->operation_id;
    const auto step = [&](Phase claimed, const std::function<Result<void>()>& body) {
        if (claimed != Phase::Inventory) claim(*runtime, claimed);
        auto r = body();
        runtime->terminal(r);
        return r;
    };

    sys::arm(fault);
    auto r = step(Phase::Inventory, [&] {
        return runtime->prepare(s.app(), w.archive, SecretBuffer::from_text(kPassphrase));
    });
    if (r)
        r = step(Phase::Applying,
                 [&] { return runtime->apply(s.app(), id, g, sha256_hex(w.archive)); });
    if (r && flow == Flow::Rollback) {
        // A resume that stored its receipt for the restored data, then failed.
        s.site.scenario("only=finish_recovery,error=reconcile_failed");
        auto failed = step(Phase::Resuming, [&] { return runtime->resume(s.app(), id, g); });
        s.site.scenario("");
        if (failed) ::_exit(3);
        if (auto record = s.lifecycle(); record && record->resume_receipt.is_object())
            write_file(w.stale_receipt, record->resume_receipt.dump());
        r = step(Phase::Applying, [&] { return runtime->rollback(s.app(), id, g); });
    }
    if (r) r = step(Phase::Resuming, [&] { return runtime->resume(s.app(), id, g); });
    const std::uint64_t counted = sys::counted();
    // Power lost once the flows have said they are done: what they reported must hold.
    if (r && fault.power_cut) sys::cut_power_now();
    sys::disarm();
    note(w, std::to_string(counted) + " " + error_of(r));
    ::_exit(r ? 0 : 1);
}

// Runs in a fresh process: the start a user makes after the crash, the restore driven to its end
// (forward: resume, rolling back first when resuming is not possible; back: rollback, then
// resume), and one more start.
[[noreturn]] void recover(const World& w, bool forward) {
    ::setpgid(0, 0);
    std::ostringstream log;
    const auto out = [&](int code) {
        note(w, log.str());
        ::_exit(code);
    };
    {
        AppSite s(w.home);
        if (auto launched = s.launch(); !launched) {
            log << "start after the crash: " << launched.error();
            out(10);
        }
        auto runtime = s.runtime();
        const Status status = current(*runtime);
        log << "found " << phase_text(status.phase) << " ";
        if (status.phase == Phase::RecoveryHalt || status.phase == Phase::RolledBack) {
            const auto resume = [&] {
                claim(*runtime, Phase::Resuming);
                auto r = runtime->resume(s.app(), status.operation_id, status.generation);
                runtime->terminal(r);
                return r;
            };
            const auto rollback = [&] {
                claim(*runtime, Phase::Applying);
                auto r = runtime->rollback(s.app(), status.operation_id, status.generation);
                runtime->terminal(r);
                return r;
            };
            Result<void> r;
            if (forward) {
                r = resume();
                if (!r && r.error() == "restore_state_invalid") {
                    r = rollback();
                    if (r) r = resume();
                }
            } else {
                r = status.phase == Phase::RecoveryHalt ? rollback() : Result<void>{};
                if (r) r = resume();
            }
            log << "drive " << error_of(r) << " ";
            if (!r) out(11);
            if (current(*runtime).phase != Phase::Complete) out(12);
        }
        if (runtime->admission()->blocked()) {
            log << "gate blocked";
            out(13);
        }
        s.quit();
    }
    AppSite again(w.home);
    if (auto launched = again.launch(); !launched) {
        log << "start after the end: " << launched.error();
        out(14);
    }
    const Status status = current(*again.runtime());
    if (again.runtime()->admission()->blocked() || status.phase == Phase::RecoveryHalt) {
        log << "held again";
        out(15);
    }
    again.quit();
    out(0);
    ::_exit(0);
}

struct Ended {
    bool killed = false;
    int code = -1;
};

// Waits (at most a minute) until no process of group `group` is alive; zombies hold no files.
void wait_until_group_gone(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        bool alive = false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after its last ')'.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            long ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == group && state != 'Z' && state != 'X') {
                alive = true;
                break;
            }
        }
        if (!alive) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "processes of group " << group << " outlived SIGKILL for a minute";
}

Ended in_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the child started (the service, a worker) ends with it. A process killed between
    // its fork and its exec still holds the restore lock until it has exited: the next start must
    // not meet it, as after a real power cut.
    ::kill(-pid, SIGKILL);
    wait_until_group_gone(pid);
    if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The calls of `kinds` in a clean run of `flow`.
std::uint64_t steps_of(Flow flow, std::uint32_t kinds) {
    World w;
    sys::Fault counting;
    counting.calls = kinds;
    const Ended end = in_child([&] { run_flows(w, flow, counting); });
    if (end.code != 0) {
        ADD_FAILURE() << "a clean run failed: " << read_file(w.report);
        return 0;
    }
    return std::stoull(read_file(w.report));
}

// Kills and failures at every flush and rename; a power cut changes what is on disk only at a
// flush, so a cut before each flush (and one after the end) reaches every state a disk can keep.
std::uint32_t kinds_of(Mode mode) {
    return mode == Mode::Kill ? kSteps : static_cast<std::uint32_t>(sys::Sync);
}

// One crash at step n of `last` and the recovery after it, checked.
void crash_and_recover(Flow flow, Mode mode, std::uint64_t n, std::uint64_t last, bool forward) {
    const char* how = mode == Mode::Kill       ? "killed"
                      : mode == Mode::PowerCut ? "power lost"
                                               : "failed flush";
    SCOPED_TRACE(std::string(how) + " at step " + std::to_string(n) +
                 (forward ? ", then forward" : ", then back"));
    World w;
    sys::Fault fault;
    fault.calls = kinds_of(mode);
    // One past the last flush: the power goes once the flows are done.
    fault.nth = mode == Mode::PowerCut && n > last ? 0 : n;
    fault.kill = mode != Mode::FailSync;
    fault.power_cut = mode == Mode::PowerCut;
    fault.error = EIO;
    const Ended crashed = in_child([&] { run_flows(w, flow, fault); });
    if (mode != Mode::FailSync) {
        EXPECT_TRUE(crashed.killed) << read_file(w.report);
    }
    w.home.scenario("");

    const Ended recovered = in_child([&] { recover(w, forward); });
    ASSERT_EQ(recovered.code, 0) << read_file(w.report);

    // Once the restore has ended, nothing of it stays beside the data or in the caches.
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(w.home.parent, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("restore-")) left.push_back(name);
    }
    for (const auto& entry : std::filesystem::directory_iterator(w.home.work_root, ignored))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << read_file(w.report);

    // One whole tree in place, and the record agrees with it.
    const Snapshot in_place = snapshot(w.home.root);
    const bool restored = in_place == w.backed_up;
    ASSERT_TRUE(restored || in_place == w.before) << read_file(w.report);
    EXPECT_FALSE(exists(w.home.control_file("restore.json")));
    AppSite look(w.home);
    const auto record = look.lifecycle();
    if (restored) {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status.phase, Phase::Complete);
        EXPECT_EQ(record->status.result["restore_outcome"], "restored");
    } else if (record && record->status.phase == Phase::Complete) {
        EXPECT_EQ(record->status.result["restore_outcome"], "rolled_back");
        // The previous data was reconciled afresh, never with the receipt of the restored data.
        if (exists(w.stale_receipt)) {
            EXPECT_NE(record->resume_receipt.dump(), read_file(w.stale_receipt));
        }
    }
}

// A restore prepared in this run only (its record could not be written) whose apply is killed once
// its journal exists: the record was written before the journal, so the next start accepts them.
TEST(CrashAfterJournal, ARestoreWhoseRecordFailedIsWrittenBeforeItsJournal) {
    World w;
    const Ended crashed = in_child([&] {
        ::setpgid(0, 0);
        AppSite s(w.home);
        if (!s.launch() || !eventually([&] { return s.service_running(); })) ::_exit(2);
        auto runtime = s.runtime();
        const std::uint64_t g = orvel::generation(s.app());
        auto started = runtime->start(Kind::Restore, g);
        if (!started) ::_exit(2);
        // Preparation's last write meets a directory where the record goes.
        make_dir(w.home.control_file("lifecycle.json"));
        auto prepared = runtime->prepare(s.app(), w.archive, SecretBuffer::from_text(kPassphrase));
        runtime->terminal(prepared);
        ::rmdir(w.home.control_file("lifecycle.json").c_str());
        if (prepared || current(*runtime).phase != Phase::Prepared) ::_exit(3);
        // Killed at the first rename after the journal was begun: the swap's first intent.
        sys::Fault fault;
        fault.calls = sys::Rename;
        fault.nth = 3;
        fault.kill = true;
        sys::arm(fault);
        claim(*runtime, Phase::Applying);
        (void)runtime->apply(s.app(), started->operation_id, g, sha256_hex(w.archive));
        ::_exit(4);
    });
    ASSERT_TRUE(crashed.killed) << crashed.code;
    ASSERT_TRUE(exists(w.home.control_file("restore.json")));

    const Ended recovered = in_child([&] { recover(w, true); });
    ASSERT_EQ(recovered.code, 0) << read_file(w.report);
    EXPECT_EQ(snapshot(w.home.root), w.before);  // the swap had not begun: rolled back
}

// ---- a backup losing power ----------------------------------------------------------------------

struct BackupWorld {
    Home home;
    std::string folder = home.home + "/Backups";
    std::string destination = folder + "/Orvel-backup.age";
    std::string report = home.home + "/report.txt";
    Snapshot data;

    BackupWorld() {
        home.make_root();
        make_dir(folder, 0755);
        data = snapshot(home.root);
    }
};

// Runs in a process of its own: one backup with the fault armed from its start.
[[noreturn]] void run_backup(const BackupWorld& w, const sys::Fault& fault) {
    ::setpgid(0, 0);
    AppSite s(w.home);
    if (auto launched = s.launch(); !launched) {
        write_file(w.report, "start: " + launched.error());
        ::_exit(2);
    }
    if (!eventually([&] { return s.service_running(); })) {
        write_file(w.report, "the service did not start");
        ::_exit(2);
    }
    auto runtime = s.runtime();
    if (!runtime->start(Kind::Backup, orvel::generation(s.app()))) ::_exit(2);
    sys::arm(fault);
    auto r = BackupRuntime::create(runtime, s.app(), w.destination,
                                   SecretBuffer::from_text(kPassphrase), std::nullopt);
    runtime->terminal(r);
    const std::uint64_t counted = sys::counted();
    // Power lost once the backup has said it is done: what it reported must hold.
    if (r && fault.power_cut) sys::cut_power_now();
    sys::disarm();
    write_file(w.report, std::to_string(counted) + " " + error_of(r));
    ::_exit(r ? 0 : 1);
}

// Power lost before the backup's nth flush (after its end when n > last), then a start: the
// receipt the start finds names the archive that is there, a backup that said it was done is
// found done, and nothing of the snapshot is left in the caches.
void backup_loses_power(std::uint64_t n, std::uint64_t last) {
    SCOPED_TRACE("power lost at step " + std::to_string(n) + " of " + std::to_string(last));
    BackupWorld w;
    sys::Fault fault;
    fault.calls = sys::Sync;
    fault.nth = n > last ? 0 : n;
    fault.kill = true;
    fault.power_cut = true;
    const Ended cut = in_child([&] { run_backup(w, fault); });
    EXPECT_TRUE(cut.killed) << read_file(w.report);

    // The next start, in a process of its own.
    const Ended started = in_child([&] {
        ::setpgid(0, 0);
        AppSite s(w.home);
        if (auto launched = s.launch(); !launched) {
            write_file(w.report, "start after the cut: " + launched.error());
            ::_exit(2);
        }
        auto runtime = s.runtime();
        const auto receipt = runtime->last_success();
        std::ostringstream found;
        found << (receipt ? "receipt" : "none");
        if (receipt) {
            const Status status = current(*runtime);
            found << " " << (receipt->path == w.destination) << " "
                  << (sha256_hex(w.destination) == receipt->cipher_digest) << " "
                  << (status.phase == Phase::Complete) << " "
                  << (status.operation_id == receipt->operation_id);
        }
        found << " gate " << runtime->admission()->blocked();
        write_file(w.report, found.str());
        s.quit();
        ::_exit(0);
    });
    ASSERT_EQ(started.code, 0) << read_file(w.report);
    const std::string found = read_file(w.report);
    if (n > last) {
        EXPECT_EQ(found, "receipt 1 1 1 1 gate 0") << "the backup had reported success";
    } else {
        EXPECT_TRUE(found == "none gate 0" || found == "receipt 1 1 1 1 gate 0") << found;
    }
    EXPECT_EQ(snapshot(w.home.root), w.data);
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(w.home.work_root, ignored)) << "left in the caches";
}

class BackupPowerCut : public ::testing::TestWithParam<int> {};

TEST_P(BackupPowerCut, EveryFlushLeavesAReceiptThatNamesItsArchive) {
    const int shard = GetParam();
    std::uint64_t last = 0;
    {
        BackupWorld w;
        sys::Fault counting;
        counting.calls = sys::Sync;
        const Ended end = in_child([&] { run_backup(w, counting); });
        ASSERT_EQ(end.code, 0) << "a clean run failed: " << read_file(w.report);
        last = std::stoull(read_file(w.report));
    }
    ASSERT_GT(last, 0u);
    if (shard == 0) std::cout << "backup flushes: " << last << "\n";
    for (std::uint64_t n = 1 + static_cast<std::uint64_t>(shard); n <= last + 1; n += kShards) {
        backup_loses_power(n, last);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Backup, BackupPowerCut, ::testing::Range(0, kShards));

class Crash : public ::testing::TestWithParam<std::tuple<Flow, Mode, int>> {};

TEST_P(Crash, EveryStepLeavesAStartableApplicationWithOneWholeTree) {
    const auto [flow, mode, shard] = GetParam();
    const std::uint64_t steps = steps_of(flow, kinds_of(mode));
    ASSERT_GT(steps, 0u);
    const std::uint64_t points = mode == Mode::PowerCut ? steps + 1 : steps;
    if (shard == 0) std::cout << "crash points: " << points << "\n";
    for (std::uint64_t n = 1 + static_cast<std::uint64_t>(shard); n <= points; n += kShards) {
        crash_and_recover(flow, mode, n, steps, n % 2 == 0);
        if (HasFatalFailure()) return;
    }
}

std::string point_name(const ::testing::TestParamInfo<Crash::ParamType>& param) {
    const Flow flow = std::get<0>(param.param);
    const Mode mode = std::get<1>(param.param);
    const char* how = mode == Mode::Kill       ? "Killed"
                      : mode == Mode::PowerCut ? "PowerCut"
                                               : "FailedFlush";
    return std::string(flow == Flow::Restore ? "Restore" : "Rollback") + how +
           std::to_string(std::get<2>(param.param));
}

INSTANTIATE_TEST_SUITE_P(Flows, Crash,
                         ::testing::Combine(::testing::Values(Flow::Restore, Flow::Rollback),
                                            ::testing::Values(Mode::Kill, Mode::FailSync,
                                                              Mode::PowerCut),
                                            ::testing::Range(0, kShards)),
                         point_name);

}  // namespace
}  // namespace orvel::backup_runtime::testing
