// Restoring a backup in the running application: preparation beside the live data, apply with the
// service stopped and the gate blocked, resume onto the restored data, and rollback onto the
// previous data, with the stand-in service and its backup worker as the real processes.
#include <gtest/gtest.h>

#include <future>

#include "orvel/backup/sys.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "restore_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

// A user whose data root holds their current data, and a backup of other data.
struct Restore {
    // The paths below are derived from this member's home, so it has to be declared first.
    AppSite s;
    std::string backup_tree = s.site.home + "/backup-tree";
    std::string archive = s.site.home + "/orvel-backup.age";
    Snapshot before;
    Snapshot backed_up;
    std::string id;
    std::uint64_t g = 0;

    // With `packages`: the backup holds companion packages as the store keeps them, the ones
    // shipped with this build, signed with the key the application trusts.
    void SetUp(bool packages = false,
               const std::function<void(const std::string& tree)>& extra = {}) {
        s.site.make_root();
        write_file(s.site.root + "/notes/today.md", "changed after the backup");
        make_dir(backup_tree);
        // The explicit length keeps the embedded zero byte: 6 + 1 + 2 = 9 bytes. Built from the
        // bare literal, the string would end at "backed" and the test would not cover binary
        // content.
        write_file(backup_tree + "/memory.db", std::string("backed\0up", 9));
        make_dir(backup_tree + "/notes");
        write_file(backup_tree + "/notes/a.md", "# a, as it was");
        make_dir(backup_tree + "/notes/deep");
        // 70,000 bytes exceed the 65,536 of one age payload chunk, so the archive spans several
        // chunks.
        write_file(backup_tree + "/notes/deep/b.bin", std::string(70'000, '\x7f'));
        // One package goes into each of the two places a restored tree can hold them: a folder of
        // its own under `companions`, and a plain file under `bundled-companions/companions`.
        if (packages) {
            const std::string shipped = SHIPPED_COMPANIONS_DIR;
            for (const char* folder :
                 {"/companions", "/bundled-companions", "/bundled-companions/companions"})
                make_dir(backup_tree + folder);
            make_dir(backup_tree + "/companions/9ae5445e-2e85-43fd-a766-13ad05846967");
            write_file(backup_tree +
                           "/companions/9ae5445e-2e85-43fd-a766-13ad05846967/"
                           "package.orvel-companion",
                       read_file(shipped + "/Dorune-0.8.0.orvel-companion"));
            write_file(backup_tree + "/bundled-companions/companions/Borvanis.orvel-companion",
                       read_file(shipped + "/Borvanis-0.8.0.orvel-companion"));
        }
        // Runs before both the archive and the snapshot are made, so what it adds is in both.
        if (extra) extra(backup_tree);
        // A failed assertion here returns only from `SetUp`, not from the test. That is why every
        // caller checks `HasFatalFailure()` before going on.
        ASSERT_TRUE(make_archive(backup_tree, archive));
        backed_up = snapshot(backup_tree);
        auto launched = s.launch();
        // The streamed `error()` is evaluated only when the assertion fails, so it is never read
        // from a successful result. The same pattern recurs in the tests below.
        ASSERT_TRUE(launched.has_value()) << launched.error();
        ASSERT_TRUE(eventually([&] { return s.service_running(); }));
        // Taken once the service is up, so whatever the launch itself writes into the data root
        // counts as the user's data and not as a change made by the restore.
        before = snapshot(s.site.root);
        g = orvel::generation(s.app());
    }

    Result<void> prepare(std::string_view passphrase = kPassphrase) {
        auto runtime = s.runtime();
        // The generation passed here is the one read in `SetUp`. The returned id is kept, because
        // the later steps and the names of the staged, previous and failed trees all depend on it.
        // If the start is refused, there is no operation to end and `terminal` is not called.
        auto started = runtime->start(Kind::Restore, g);
        if (!started) return std::unexpected(started.error());
        id = started->operation_id;
        auto r = runtime->prepare(s.app(), archive, SecretBuffer::from_text(passphrase));
        // `terminal` hands the outcome to the runtime before the test looks at the phase; each
        // flow helper below ends the same way.
        runtime->terminal(r);
        return r;
    }
    Result<void> apply() {
        auto runtime = s.runtime();
        claim(*runtime, Phase::Applying);
        // The digest is computed from the archive the test made, not from the copy in the work
        // folder, so a replaced copy does not change what is asked for.
        auto r = runtime->apply(s.app(), id, g, sha256_hex(archive));
        runtime->terminal(r);
        return r;
    }
    Result<void> resume() {
        auto runtime = s.runtime();
        claim(*runtime, Phase::Resuming);
        auto r = runtime->resume(s.app(), id, g);
        runtime->terminal(r);
        return r;
    }
    Result<void> rollback() {
        auto runtime = s.runtime();
        // A rollback is claimed under the same phase as an apply.
        claim(*runtime, Phase::Applying);
        auto r = runtime->rollback(s.app(), id, g);
        runtime->terminal(r);
        return r;
    }
    std::string work(std::string_view name) const {
        return s.site.work_root + "/" + id + "/" + std::string(name);
    }
};

// Walks the full path and checks the disk, the gate and the status after each step. Preparation
// must leave the live data and the gate alone, apply must swap the trees and stop at the halt, and
// only resume may open the gate again.
TEST(Restore, PrepareApplyResumeLeavesTheBackupsDataInServiceOfTheNextGeneration) {
    Restore t;
    t.SetUp(true);  // its companion packages verify at preparation and twice at apply
    if (HasFatalFailure()) return;
    auto runtime = t.s.runtime();

    ASSERT_TRUE(t.prepare()) << current(*runtime).error_code.value_or("");
    Status status = current(*runtime);
    EXPECT_EQ(status.phase, Phase::Prepared);
    EXPECT_EQ(status.cipher_digest, sha256_hex(t.archive));
    EXPECT_EQ(status.preview["managed_vault"], t.s.site.root + "/managed-vault");
    EXPECT_FALSE(exists(t.work("decrypted.tar")));  // no plaintext copy outlives preparation
    EXPECT_EQ(snapshot(t.s.staged(t.id)), t.backed_up);
    EXPECT_EQ(snapshot(t.s.site.root), t.before);  // nothing of the user's data touched
    EXPECT_FALSE(runtime->admission()->blocked());
    auto record = t.s.lifecycle();
    ASSERT_TRUE(record && record->binding);
    // The stored record binds the prepared tree to a generation and an archive digest, the two
    // values apply is later given again.
    EXPECT_EQ(record->binding->generation, t.g);
    EXPECT_EQ(hex_lower(record->binding->archive_digest), sha256_hex(t.archive));

    ASSERT_TRUE(t.apply()) << current(*runtime).error_code.value_or("");
    EXPECT_EQ(current(*runtime).phase, Phase::RecoveryHalt);
    EXPECT_TRUE(runtime->admission()->blocked());
    EXPECT_TRUE(t.s.service_stopped());
    EXPECT_EQ(snapshot(t.s.site.root), t.backed_up);
    // The old data is kept whole beside the new, which is what makes a rollback possible.
    EXPECT_EQ(snapshot(t.s.site.parent + "/restore-" + t.id + ".previous"), t.before);
    record = t.s.lifecycle();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status.phase, Phase::RecoveryHalt);

    ASSERT_TRUE(t.resume()) << current(*runtime).error_code.value_or("");
    status = current(*runtime);
    EXPECT_EQ(status.phase, Phase::Complete);
    EXPECT_EQ(status.result["restore_outcome"], "restored");
    EXPECT_FALSE(runtime->admission()->blocked());
    // Exactly one step up over the whole flow, however many times the service was stopped or
    // started on the way.
    EXPECT_EQ(orvel::generation(t.s.app()), t.g + 1);
    EXPECT_TRUE(eventually([&] { return t.s.service_running(); }));
    // Set after a restore; after a rollback the next test expects the opposite.
    EXPECT_TRUE(runtime->memory_in_data_root());
    EXPECT_EQ(snapshot(t.s.site.root), t.backed_up);
    // The journal goes once the restore is complete, and a file named after the operation remains
    // as the trace of it.
    EXPECT_FALSE(exists(t.s.site.control_file("restore.json")));
    EXPECT_TRUE(exists(t.s.site.control_file("completed-" + t.id + ".json")));
    EXPECT_EQ(t.s.lifecycle()->status.phase, Phase::Complete);
    // A new operation may start.
    auto next = runtime->start(Kind::Backup, orvel::generation(t.s.app()));
    EXPECT_TRUE(next.has_value()) << next.error();
}

TEST(Restore, RollbackThenResumeBringsThePreviousDataBack) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    auto runtime = t.s.runtime();
    ASSERT_TRUE(t.prepare());
    ASSERT_TRUE(t.apply());

    ASSERT_TRUE(t.rollback()) << current(*runtime).error_code.value_or("");
    // Rolling back does not finish the operation: the gate stays blocked and the service's return
    // still needs a resume.
    EXPECT_EQ(current(*runtime).phase, Phase::RolledBack);
    EXPECT_TRUE(runtime->admission()->blocked());
    EXPECT_EQ(snapshot(t.s.site.root), t.before);
    // The restored tree is moved aside under another suffix, not deleted.
    EXPECT_EQ(snapshot(t.s.site.parent + "/restore-" + t.id + ".failed"), t.backed_up);

    ASSERT_TRUE(t.resume()) << current(*runtime).error_code.value_or("");
    const Status status = current(*runtime);
    EXPECT_EQ(status.phase, Phase::Complete);
    // Both paths end in `Complete`, so this field is what tells a rollback from a restore.
    EXPECT_EQ(status.result["restore_outcome"], "rolled_back");
    EXPECT_FALSE(runtime->admission()->blocked());
    EXPECT_FALSE(runtime->memory_in_data_root());
    EXPECT_EQ(snapshot(t.s.site.root), t.before);
}

TEST(Restore, AWrongPassphraseEndsPreparationWithoutAPlaintextLeft) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    auto r = t.prepare("not the passphrase");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "archive_authentication_failed");
    const Status status = current(*t.s.runtime());
    EXPECT_EQ(status.phase, Phase::Failed);
    EXPECT_FALSE(exists(t.work("decrypted.tar")));
    // The failure is visible in the runtime's status only; no lifecycle record is written for a
    // preparation that never succeeded.
    EXPECT_FALSE(exists(t.s.site.control_file("lifecycle.json")));
}

// A backup whose tree the swap of apply would refuse is refused at preparation already, while the
// service runs, as is what the worker's answers do not prove; the staged copy and the work folder
// go with it.
TEST(Restore, PreparationRefusesWhatApplyWouldRefuseOrTheWorkerDoesNotProve) {
    // Cases that omit `scenario` get an empty string, so the worker runs with no switches.
    struct Case {
        const char* name;
        std::function<void(const std::string& tree)> add;
        const char* error;
        std::string scenario;  // the worker's switches
    };
    // Well formed as a digest but not the real one. It tests a mismatch, whereas the `none` cases
    // test an answer that is absent.
    const std::string zeros(64, '0');
    const Case cases[] = {
        {"a package that does not verify",
         [](const std::string& tree) {
             make_dir(tree + "/companions");
             write_file(tree + "/companions/x.orvel-companion", "not a package");
         },
         "companion_signature_invalid"},
        {"the decrypted archive's digest not confirmed",
         {},
         "archive_digest_changed",
         "only=verify,verified-sha256=" + zeros},
        {"no decrypted digest", {}, "archive_digest_changed", "only=verify,verified-sha256=none"},
        {"no prepared digest",
         {},
         "worker_invalid_result",
         "only=prepare_restore,prepared-sha256=none"},
        {"a prepared digest in capitals",
         {},
         "invalid_digest",
         "only=prepare_restore,prepared-sha256=" + std::string(64, 'A')},
        {"a symbolic link",
         [](const std::string& tree) {
             ASSERT_EQ(::symlink("a.md", (tree + "/notes/link.md").c_str()), 0);
         },
         "archive_member_invalid"},
        {"10,001 entries, folders counted",
         [](const std::string& tree) {
             // 5 entries already; folders of up to 99 files each up to 10,001 in all.
             for (int count = 5, d = 0; count < 10'001; ++d) {
                 // The five entries are `memory.db`, `notes`, `notes/a.md`, `notes/deep` and
                 // `notes/deep/b.bin`. Each full folder adds 1 + 99 = 100, so 99 folders reach
                 // 9,905; the last adds itself and 95 files to make 10,001, one over the limit.
                 const std::string dir = tree + "/bulk-" + std::to_string(d);
                 make_dir(dir);
                 ++count;
                 for (int f = 0; f < 99 && count < 10'001; ++f, ++count)
                     write_file(dir + "/" + std::to_string(f), "x");
             }
         },
         "archive_limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home and application for each case, so nothing left by one refusal can influence
        // the next.
        Restore t;
        t.SetUp({}, c.add);
        if (HasFatalFailure()) return;
        // Set after the launch and before `prepare`, so the switches affect this case's worker
        // calls and not the setup.
        t.s.site.scenario(c.scenario);
        auto r = t.prepare();
        EXPECT_FALSE(r);
        // Skips the rest when preparation wrongly succeeded, since `error()` may not be read from
        // a result that holds a value.
        if (r) continue;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(current(*t.s.runtime()).phase, Phase::Failed);
        EXPECT_FALSE(exists(t.s.staged(t.id)));
        EXPECT_FALSE(exists(t.s.site.work_root + "/" + t.id));
        EXPECT_FALSE(exists(t.s.site.control_file("staged-" + t.id)));
        // Preparation works beside the live data, so a refusal must leave the service running
        // without any restart.
        EXPECT_TRUE(t.s.service_running());
        EXPECT_EQ(snapshot(t.s.site.root), t.before);
    }
}

TEST(Restore, ApplyRefusesWhatChangedSincePreparationAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(Restore&)> change;
        std::string digest;  // "" for the archive's own
        // Added to the generation the preparation was bound to; 1 makes the request name a
        // generation that is not the current one.
        std::uint64_t generation_offset;
        const char* error;
    };
    const Case cases[] = {
        {"another digest", {}, std::string(64, '0'), 0, "archive_digest_changed"},
        {"another generation", {}, "", 1, "generation_changed"},
        {"archive replaced", [](Restore& t) { write_file(t.work("archive.age"), "other"); }, "", 0,
         "archive_digest_changed"},
        {"package added",
         [](Restore& t) {
             // With no switches set, the changed tree is noticed as such, before the question of
             // whether the package verifies matters.
             make_dir(t.s.staged(t.id) + "/companions");
             write_file(t.s.staged(t.id) + "/companions/x.orvel-companion", "not a package");
         },
         "", 0, "prepared_tree_changed"},
        {"package added that the worker does not look at",
         [](Restore& t) {
             // The same package as in the case above, but the worker is told to pass over the
             // tree. The refusal then has to come from the application's own check, hence the
             // different error.
             t.s.site.scenario("only=verify_prepared,tree-unchecked");
             make_dir(t.s.staged(t.id) + "/companions");
             write_file(t.s.staged(t.id) + "/companions/x.orvel-companion", "not a package");
         },
         "", 0, "companion_signature_invalid"},
        {"a link added that the worker does not look at",
         [](Restore& t) {
             // Again without the worker's check, so the link must be found by the application
             // itself.
             t.s.site.scenario("only=verify_prepared,tree-unchecked");
             ASSERT_EQ(::symlink("a.md", (t.s.staged(t.id) + "/notes/link.md").c_str()), 0);
         },
         "", 0, "archive_member_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore t;
        t.SetUp();
        if (HasFatalFailure()) return;
        auto runtime = t.s.runtime();
        ASSERT_TRUE(t.prepare());
        if (c.change) c.change(t);
        // Does by hand what `Restore::apply` does, because that helper has no way to pass a
        // different digest or generation.
        claim(*runtime, Phase::Applying);
        const std::string digest = c.digest.empty() ? sha256_hex(t.archive) : c.digest;
        auto r = runtime->apply(t.s.app(), t.id, t.g + c.generation_offset, digest);
        runtime->terminal(r);
        EXPECT_FALSE(r);
        if (r) continue;
        EXPECT_EQ(r.error(), c.error);
        // Back to `Prepared`, not `Failed`: a refused apply does not throw the preparation away,
        // unlike a failed preparation.
        EXPECT_EQ(current(*runtime).phase, Phase::Prepared);
        EXPECT_FALSE(runtime->admission()->blocked());
        EXPECT_TRUE(t.s.service_running());
        EXPECT_EQ(orvel::generation(t.s.app()), t.g);
        EXPECT_EQ(snapshot(t.s.site.root), t.before);
    }
}

// The staged tree is proven again once the service has stopped, right before it is moved: what
// changed while apply waited for a writer is refused, nothing moves and the service runs again.
TEST(Restore, ApplyProvesTheTreeAgainAfterTheServiceStopped) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    auto runtime = t.s.runtime();
    ASSERT_TRUE(t.prepare());
    // An admitted writer. Apply has to wait until it is released, which holds the flow at a known
    // point while the test alters the tree.
    auto lease = admit(t.s.app());
    ASSERT_TRUE(lease.has_value());
    // Needs its own thread, because apply blocks until the lease held by this one is released.
    auto applying = std::async(std::launch::async, [&] { return t.apply(); });
    // The tree may be changed only after this phase is seen. Changed earlier, it could be refused
    // by the first check, and the second one would go untested.
    ASSERT_TRUE(eventually([&] { return current(*runtime).phase == Phase::Waiting; }));
    write_file(t.s.staged(t.id) + "/notes/a.md", "changed while apply waited");
    { auto released = std::move(*lease); }
    auto r = applying.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "prepared_tree_changed");
    EXPECT_EQ(current(*runtime).phase, Phase::Prepared);
    // No journal means that the swap never began.
    EXPECT_FALSE(exists(t.s.site.control_file("restore.json")));
    EXPECT_FALSE(runtime->admission()->blocked());
    // The service was stopped in the meantime, so its return is waited for, unlike in the refusals
    // that come before the stop.
    EXPECT_TRUE(eventually([&] { return t.s.service_running(); }));
    EXPECT_EQ(snapshot(t.s.site.root), t.before);
}

TEST(Restore, AnApplyThatFailsBeforeItsJournalKeepsTheGateBlockedWhileNoServiceRuns) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    auto runtime = t.s.runtime();
    ASSERT_TRUE(t.prepare());
    // After quiesce: the journal cannot begin (a previous tree of this restore is in the way) and
    // the service program has gone, so the old data cannot be served again.
    const std::string link = t.s.site.resources + "/orvel-sidecar/orvel-sidecar";
    const std::string hidden = link + ".away";
    // Occupies the name under which apply would set the live data aside.
    make_dir(t.s.site.parent + "/restore-" + t.id + ".previous");
    // The hook removes the program in the middle of apply, since removing it beforehand would
    // interfere with the earlier steps. It is armed just before the call and disarmed right after,
    // so neither the preparation nor the restart below can trigger it.
    backup::sys::arm(backup::testing::hooking(backup::sys::Create, 1,
                                              [&] { ::rename(link.c_str(), hidden.c_str()); }));
    auto r = t.apply();
    backup::sys::disarm();
    ASSERT_FALSE(r);
    EXPECT_EQ(current(*runtime).phase, Phase::Prepared);
    // Opening the gate would admit work with no service behind it, so it stays blocked although
    // the data is unchanged and the phase is back to `Prepared`.
    EXPECT_TRUE(runtime->admission()->blocked());
    EXPECT_FALSE(t.s.service_running());
    EXPECT_EQ(snapshot(t.s.site.root), t.before);

    // The normal restart brings the service back and opens the gate.
    ::rename(hidden.c_str(), link.c_str());
    // The program link has to be back in place first. The running service is then checked without
    // polling, so the restart must return only once it can be reached.
    auto restarted = restart_normal(t.s.app());
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_FALSE(runtime->admission()->blocked());
    EXPECT_TRUE(t.s.service_running());
}

// Resuming takes several worker steps, and an earlier one leaves a receipt in the lifecycle
// record. The test fails a later step, restarts the application and shows that the second resume
// continues from that receipt.
TEST(Restore, ResumeAfterARestartReusesTheStoredReceipt) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(t.prepare());
    ASSERT_TRUE(t.apply());
    // The worker fails after the receipt was stored.
    t.s.site.scenario("only=finish_recovery,error=reconcile_failed");
    auto failed = t.resume();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "reconcile_failed");
    // A failed resume falls back to the halt, from which it can be tried again.
    EXPECT_EQ(current(*t.s.runtime()).phase, Phase::RecoveryHalt);
    // A copy taken before the restart, to compare with the record after the second resume.
    const auto stored = t.s.lifecycle();
    ASSERT_TRUE(stored && stored->resume_at);
    ASSERT_TRUE(stored->resume_receipt.is_object());

    t.s.quit();
    // Replaces the earlier failure with a trap: a worker asked to reconcile again would answer
    // `asked_again`, so the success of the next resume proves that the stored receipt was used.
    t.s.site.scenario("only=resume_reconcile,error=asked_again");
    auto relaunched = t.s.launch();
    ASSERT_TRUE(relaunched.has_value()) << relaunched.error();
    auto runtime = t.s.runtime();
    // The halt outlives the process: the new application starts with the gate blocked and no
    // service, and waits for a resume or a rollback.
    EXPECT_TRUE(runtime->admission()->blocked());
    EXPECT_FALSE(t.s.service_running());
    ASSERT_TRUE(t.resume()) << current(*runtime).error_code.value_or("");
    EXPECT_EQ(current(*runtime).phase, Phase::Complete);
    EXPECT_EQ(t.s.lifecycle()->resume_at, stored->resume_at);
    EXPECT_EQ(t.s.lifecycle()->resume_receipt, stored->resume_receipt);
    EXPECT_EQ(snapshot(t.s.site.root), t.backed_up);
    EXPECT_TRUE(t.s.app().has_state<CompanionImportState>());  // created by the resume
}

TEST(Restore, ResumeOrRollbackWhileTheGateIsOpenIsRefused) {
    Restore t;
    t.SetUp();
    if (HasFatalFailure()) return;
    auto runtime = t.s.runtime();
    ASSERT_TRUE(t.prepare());
    // After preparation alone no swap has happened, so there is nothing to resume or undo. Both
    // flows must be refused although `claim` has set their phase, so the claim by itself does not
    // get them through.
    for (auto flow : {&Restore::resume, &Restore::rollback}) {
        auto r = (t.*flow)();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "restore_not_halted");
    }
    EXPECT_EQ(snapshot(t.s.site.root), t.before);
}

// The companion packages a restored tree brings, checked against the application's trust store.
TEST(VerifyCompanions, EveryPackageOfBothFoldersIsCheckedAndNothingElseIsFollowed) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> build;
        const char* error;  // nullptr: passes
    };
    // Spreads `n` empty files over both folders, odd numbers in one and even in the other. For
    // 10,001 that is 5,000 and 5,001, so the limit is reached only if the two are counted
    // together. The three folders made here do not count, or 10,000 files would already be too
    // many.
    const auto many = [](const std::string& root, int n) {
        make_dir(root + "/companions");
        make_dir(root + "/bundled-companions");
        make_dir(root + "/bundled-companions/companions");
        for (int i = 0; i < n; ++i) {
            const std::string folder = i % 2 ? "/companions/" : "/bundled-companions/companions/";
            write_file(root + folder + "f" + std::to_string(i), "");
        }
    };
    const Case cases[] = {
        {"no companion folders", [](const std::string&) {}, nullptr},
        {"other files only",
         [](const std::string& root) {
             make_dir(root + "/companions");
             make_dir(root + "/companions/a");
             // The name contains the package suffix but does not end in it, so the invalid content
             // must go unnoticed.
             write_file(root + "/companions/a/p.orvel-companion.bak", "x");
             write_file(root + "/companions/a/notes.txt", "x");
         },
         nullptr},
        {"companions is a file",
         [](const std::string& root) { write_file(root + "/companions", "x"); },
         "archive_member_invalid"},
        {"companions is a link",
         [](const std::string& root) {
             // The link's target exists inside the tree, so the refusal is for the link itself and
             // not for a missing target.
             make_dir(root + "/elsewhere");
             (void)::symlink("elsewhere", (root + "/companions").c_str());
         },
         "archive_member_invalid"},
        {"a link deep down",
         [](const std::string& root) {
             make_dir(root + "/bundled-companions");
             make_dir(root + "/bundled-companions/companions");
             make_dir(root + "/bundled-companions/companions/a");
             // The link added next has no package suffix and lies below the first level, so every
             // entry has to be examined, not only the packages.
             make_dir(root + "/bundled-companions/companions/a/b");
             (void)::symlink("/etc/passwd",
                             (root + "/bundled-companions/companions/a/b/x").c_str());
         },
         "archive_member_invalid"},
        {"a package two levels down that does not verify",
         [](const std::string& root) {
             make_dir(root + "/bundled-companions");
             make_dir(root + "/bundled-companions/companions");
             make_dir(root + "/bundled-companions/companions/a");
             make_dir(root + "/bundled-companions/companions/a/b");
             // Two folders deep, to show that the search for packages goes all the way down.
             write_file(root + "/bundled-companions/companions/a/b/p.orvel-companion",
                        "PK not really");
         },
         "companion_signature_invalid"},
        {"10000 entries", [&](const std::string& root) { many(root, 10'000); }, nullptr},
        {"10001 entries", [&](const std::string& root) { many(root, 10'001); }, "archive_limit"},
    };
    // One application serves all the cases, since only its trust store is needed; each case gets a
    // numbered tree of its own.
    Site site;
    ASSERT_NE(site.harness, nullptr);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = site.home + "/tree" + std::to_string(n++);
        make_dir(root);
        c.build(root);
        auto r = verify_companions(root, site.app());
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // Fatal because the next line reads the error, so a package wrongly accepted ends the
            // test without trying the remaining cases.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
