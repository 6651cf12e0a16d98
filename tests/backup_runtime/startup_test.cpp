// Start-up of the runtime from what a previous run left on disk: each state gives its current
// operation, gate, generation hint and memory database, or the error that ends the start.
#include <gtest/gtest.h>

#include <functional>

#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

// Makes the control directory first, since lifecycle.json lives inside it, so a case that writes a
// record needs no make_control() of its own. Called after journal(), it writes the record next to
// a journal that is already there.
void write_record(const Site& site, const Durable& record) {
    site.make_control();
    write_file(site.control_file("lifecycle.json"), record.to_json().dump());
}

// The defaults describe a start that finds nothing to resume: no operation, an open gate, hint 0
// and no memory database path. A case therefore names only what differs. When error is set, the
// test compares nothing but that error.
struct Expect {
    std::optional<std::string> error;
    std::optional<Phase> phase;  // none: no current operation
    bool blocked = false;
    std::uint64_t hint = 0;
    bool memory_inside = false;
    // Compared as an optional, so leaving it out asserts that the runtime reports no path at all.
    std::optional<std::string> memory_db;
    bool bound = false;  // the current operation still carries its binding
};

// prepare runs after the Site constructor has set the environment and before the runtime opens, so
// it may change both the files and the variables that the start reads.
struct Case {
    std::string name;
    std::function<void(Site&)> prepare;
    Expect expect;
};

// Each row is independent of the others, because the test builds a new Site per row. Most failing
// rows differ from a valid state in a single detail, so the expected error points at one check.
std::vector<Case> cases() {
    const auto with_root = [](Site& s) { s.make_root(); };
    return {
        {"nothing on disk", [](Site&) {}, {}},
        {"data root and control directory, no records",
         [](Site& s) {
             s.make_root();
             s.make_control();
         },
         {}},
        {"prepared restore without a journal is not carried over",
         [](Site& s) {
             s.make_root();
             // The record holds a binding, but no journal exists, so no operation is current and
             // the hint stays 0. Only its original_memory survives the start, as the reported
             // memory database.
             write_record(s, restore_record(Phase::Prepared, binding_for()));
         },
         {.memory_db = "/elsewhere/memory.db"}},
        {"pending journal with its record holds the start",
         [](Site& s) {
             s.make_root();
             auto control = s.journal(binding_for(7));
             ASSERT_NE(control, nullptr);
             // The journal's control object is released before the test opens the runtime on the
             // same directory; the other cases that keep one in a variable do the same.
             control.reset();
             // Operation id and binding both agree with the journal, so the start succeeds, but
             // the Applying phase is reported as RecoveryHalt and the gate is closed.
             write_record(s, restore_record(Phase::Applying, binding_for(7)));
         },
         {.phase = Phase::RecoveryHalt,
          .blocked = true,
          .hint = 7,
          .memory_db = "/elsewhere/memory.db",
          .bound = true}},
        {"journal rolled back with the old tree in place",
         [](Site& s) {
             s.make_root();
             auto control = s.journal(binding_for(9));
             ASSERT_NE(control, nullptr);
             ASSERT_TRUE(control->apply(binding_for(9), backup::Cancellation{}));
             // Apply followed by rollback leaves the journal in its rolled-back state. The record
             // still says Resuming, so the expected RolledBack phase can only come from the
             // journal.
             ASSERT_TRUE(control->rollback(binding_for(9)));
             control.reset();
             auto record = restore_record(Phase::Resuming, binding_for(9), 9);
             // With restored_paths set, the record's original_memory is not reported: memory_db
             // stays empty and the memory counts as inside the data root. Compare the pending case
             // above, where the flag is unset and "/elsewhere/memory.db" is reported.
             record.restored_paths = true;
             write_record(s, record);
         },
         {.phase = Phase::RolledBack,
          .blocked = true,
          .hint = 9,
          .memory_inside = true,
          .bound = true}},
        {"journal whose record names another operation",
         [](Site& s) {
             s.make_root();
             // The returned control object is a temporary, so it is gone at the end of this
             // statement and needs no reset().
             ASSERT_NE(s.journal(binding_for()), nullptr);
             auto record = restore_record(Phase::Applying, binding_for());
             // Binding and generation still match the journal; only the id differs from
             // kRestoreId.
             record.status.operation_id = "11111111-2222-4333-8444-555555555555";
             write_record(s, record);
         },
         {.error = "recovery_state_invalid"}},
        {"journal whose record has another binding",
         [](Site& s) {
             s.make_root();
             ASSERT_NE(s.journal(binding_for(7)), nullptr);
             // binding_for() fills both digests with fixed bytes, so the bindings differ in their
             // generation alone, 8 in the record against 7 in the journal.
             write_record(s, restore_record(Phase::Applying, binding_for(8)));
         },
         {.error = "recovery_state_invalid"}},
        {"journal without any record",
         [](Site& s) {
             s.make_root();
             ASSERT_NE(s.journal(binding_for()), nullptr);
         },
         {.error = "recovery_state_invalid"}},
        {"completed restore with its completion record",
         [](Site& s) {
             s.make_root();
             auto control = s.journal(binding_for(4));
             ASSERT_NE(control, nullptr);
             ASSERT_TRUE(control->apply(binding_for(4), backup::Cancellation{}));
             // Finishing the applied journal leaves the completion record that a Complete phase
             // needs at start-up. The next case skips apply and finish and is refused for lack of
             // it.
             ASSERT_TRUE(control->finish_after_resume_reconcile(binding_for(4)));
             control.reset();
             // The record is written with a binding, yet the expected operation carries none: once
             // the restore is complete the binding is dropped, the gate is open and a new
             // operation can start.
             auto record = restore_record(Phase::Complete, binding_for(4), 4);
             record.restored_paths = true;
             write_record(s, record);
         },
         {.phase = Phase::Complete, .hint = 4, .memory_inside = true}},
        {"completed restore without its completion record",
         [](Site& s) {
             s.make_root();
             write_record(s, restore_record(Phase::Complete, binding_for(4), 4));
         },
         {.error = "recovery_state_invalid"}},
        {"completed restore record without a binding",
         [](Site& s) {
             s.make_root();
             // Without a binding, a Complete phase has nothing to match against a completion
             // record, so it is refused too.
             write_record(s, restore_record(Phase::Complete, std::nullopt, 4));
         },
         {.error = "recovery_state_invalid"}},
        {"valid success receipt",
         [](Site& s) {
             s.make_root();
             s.make_control();
             // The default receipt has a 64-digit lower-case digest, an absolute path and a time
             // with fraction and offset. It is accepted without producing a current operation.
             write_file(s.control_file("backup-success.json"), receipt_text());
         },
         {}},
        {"receipt with an upper-case digest",
         [](Site& s) {
             s.make_root();
             s.make_control();
             // 63 lower-case digits and one "C" keep the length at 64, so only the letter case is
             // wrong.
             write_file(s.control_file("backup-success.json"),
                        receipt_text(std::string(63, 'c') + "C"));
         },
         {.error = "invalid_digest"}},
        {"receipt with a relative path",
         [](Site& s) {
             s.make_root();
             s.make_control();
             // The digest is repeated only to reach the path parameter; it is the valid default.
             write_file(s.control_file("backup-success.json"),
                        receipt_text(std::string(64, 'c'), "backups/orvel.age"));
         },
         {.error = "backup_receipt_invalid"}},
        {"receipt with a time that is no date",
         [](Site& s) {
             s.make_root();
             s.make_control();
             // The text has the right shape, but February has no 30th day, so a check of the
             // format alone would let it pass.
             write_file(s.control_file("backup-success.json"),
                        receipt_text(std::string(64, 'c'), "/b/orvel.age", "2026-02-30T10:00:00Z"));
         },
         {.error = "backup_receipt_invalid"}},
        {"data root missing beside an existing control directory",
         [](Site& s) {
             make_dir(s.parent);
             // The control directory shows that an earlier run was here, so the start succeeds but
             // must not create an empty data root.
             s.make_control();
         },
         {}},
        {"memory database outside the data root",
         [](Site&) { ::setenv("QEL_MEMORY_DB_PATH", "/srv/orvel/memory.db", 1); },
         {.memory_db = "/srv/orvel/memory.db"}},
        {"memory database given as a relative path",
         [](Site&) { ::setenv("QEL_MEMORY_DB_PATH", "memory.db", 1); },
         {.error = "invalid_root"}},
        {"restored memory database inside the data root",
         [with_root](Site& s) {
             with_root(s);
             ::setenv("QEL_MEMORY_DB_PATH", "/srv/orvel/memory.db", 1);
             // A failed restore without a binding is not a current operation, but its
             // restored_paths flag still counts: the memory is inside the data root even though
             // memory_db reports the path from the environment.
             auto record = restore_record(Phase::Failed, std::nullopt);
             record.restored_paths = true;
             write_record(s, record);
         },
         {.memory_inside = true, .memory_db = "/srv/orvel/memory.db"}},
        {"unfinished restore keeps the original memory over the environment",
         [with_root](Site& s) {
             with_root(s);
             ::setenv("QEL_MEMORY_DB_PATH", "/srv/orvel/memory.db", 1);
             // restored_paths is unset here, so original_memory from the record wins over
             // QEL_MEMORY_DB_PATH.
             write_record(s, restore_record(Phase::Prepared, std::nullopt));
         },
         {.memory_db = "/elsewhere/memory.db"}},
    };
}

TEST(StartUp, EachOnDiskStateGivesItsOperationGateAndHint) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new Site per case gives an empty home and unsets QEL_MEMORY_DB_PATH again, so a path
        // set by one case can't reach the next.
        Site site;
        ASSERT_NE(site.harness, nullptr);
        c.prepare(site);
        // A failed ASSERT inside prepare leaves only that lambda, so the test has to stop here
        // itself instead of opening a half-prepared home.
        if (::testing::Test::HasFatalFailure()) return;
        // Both are read before open(), which may create these directories.
        const bool root_existed = exists(site.root);
        const bool control_existed = exists(site.control);
        auto runtime = site.open();
        if (c.expect.error) {
            ASSERT_FALSE(runtime.has_value());
            EXPECT_EQ(runtime.error(), *c.expect.error);
            continue;
        }
        ASSERT_TRUE(runtime.has_value()) << runtime.error();
        BackupRuntime& rt = **runtime;
        EXPECT_EQ(rt.admission()->blocked(), c.expect.blocked);
        EXPECT_EQ(rt.generation_hint(), c.expect.hint);
        EXPECT_EQ(rt.memory_in_data_root(), c.expect.memory_inside);
        EXPECT_EQ(rt.memory_db(), c.expect.memory_db);
        EXPECT_EQ(rt.data_root(), site.root);
        EXPECT_EQ(rt.control_dir(), site.control);
        EXPECT_EQ(rt.work_root(), site.work_root);
        EXPECT_EQ(mode_of(site.work_root), 0700u);
        EXPECT_TRUE(exists(site.control_file("control.lock")));
        // The data root is made only on a first start, never when a swap may have moved it.
        EXPECT_EQ(exists(site.root), root_existed || !control_existed);
        // The mode is checked only when the runtime made the root itself; otherwise the case's own
        // make_dir chose it.
        if (!root_existed && !control_existed) {
            EXPECT_EQ(mode_of(site.root), 0700u);
        }
        rt.with_operation([&](OperationSlot& slot) {
            EXPECT_FALSE(slot.running);
            EXPECT_FALSE(slot.wait_confirmed);
            // This ASSERT leaves only the lambda on failure, and the check of start() below still
            // runs.
            ASSERT_EQ(slot.operation.has_value(), c.expect.phase.has_value());
            if (!slot.operation) return;
            EXPECT_EQ(slot.operation->durable.status.phase, *c.expect.phase);
            EXPECT_EQ(slot.operation->durable.binding.has_value(), c.expect.bound);
            EXPECT_EQ(slot.operation->work_dir, site.work_root + "/" + kRestoreId);
            // The start only works out the path of the work directory from the operation id;
            // nothing creates it yet.
            EXPECT_FALSE(exists(slot.operation->work_dir));
            EXPECT_FALSE(slot.operation->cancel->is_cancelled());
        });
        // A held or bound restore refuses every new operation; anything else admits one.
        auto next = rt.start(Kind::Backup, 1);
        // In the table both flags are set together, for the RecoveryHalt and RolledBack phases. A
        // Complete operation has neither, so it makes way for a backup.
        if (c.expect.blocked || c.expect.bound) {
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(next.error(), "operation_busy");
        } else {
            EXPECT_TRUE(next.has_value()) << next.error();
        }
    }
}

TEST(StartUp, ASecondInstanceFailsOnTheControlLockUntilTheFirstEnds) {
    Site site;
    auto first = site.open();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = site.open();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "operation_busy");
    // Resets the shared pointer inside the result, which drops the only reference to the first
    // runtime and with it the lock, so the third open() succeeds.
    first->reset();
    EXPECT_TRUE(site.open().has_value());
}

// One Site serves all three attempts, because each is refused for its path alone. The first error
// is a message for the user, the other two are codes.
TEST(StartUp, PathFailuresComeFirst) {
    Site site;
    ::setenv("QEL_DATA_DIR", "relative/Orvel", 1);
    auto relative = site.open();
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error(), "Orvel-Datenpfad muss absolut sein.");

    ::setenv("QEL_DATA_DIR", "/", 1);
    // "/" is absolute but has no last component, so there is no name for the data root within a
    // parent directory.
    auto no_name = site.open();
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(no_name.error(), "invalid_root");

    // The byte 0xff never occurs in UTF-8. The escape ends before "v", which is no hex digit, so
    // the rest of the name is intact.
    const std::string bad_name = site.home + "/share/Or\xffvel";
    ::setenv("QEL_DATA_DIR", bad_name.c_str(), 1);
    auto not_text = site.open();
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error(), "invalid_root");
}

TEST(StartUp, TheDefaultDataRootGetsItsControlDirectoryBesideIt) {
    Site site;
    ::unsetenv("QEL_DATA_DIR");
    // The test doesn't create this directory, so the start has to make the whole path down to the
    // control lock.
    const std::string data_home = site.home + "/xdg-data";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto runtime = site.open();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ((*runtime)->data_root(), data_home + "/Orvel");
    EXPECT_EQ((*runtime)->control_dir(), data_home + "/.Orvel-backup-control");
    EXPECT_TRUE(exists(data_home + "/.Orvel-backup-control/control.lock"));
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
