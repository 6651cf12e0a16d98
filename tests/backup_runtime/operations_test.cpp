// The current operation: admission of a new one, the status query, phases, worker replies folded
// in, the end of a task, and the writer gate as the application hands it out.
#include <gtest/gtest.h>

#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

// A failed open is recorded without ending the test and comes back as null, because the ASSERT
// macros cannot be used in a function that returns a value. Each caller therefore has to check for
// null before its first use of the runtime. The error text is evaluated only when the expectation
// fails, so error() is not called on a result that holds a value.
std::shared_ptr<BackupRuntime> opened(const Site& site) {
    auto runtime = site.open();
    EXPECT_TRUE(runtime.has_value()) << runtime.error();
    return runtime ? *runtime : nullptr;
}

// The identifier, digest, time and both counts appear again as literal text in the JSON expected
// by the status test, so a change here must be made there too.
LastSuccess a_receipt() {
    return {"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
            std::string(64, 'd'),
            "2026-05-01T10:00:00+00:00",
            3,
            4096,
            "/home/alex/orvel.age"};
}

TEST(Operations, StartMakesAPrivateWorkDirectoryAndTheInitialStatus) {
    Site site;
    ::setenv("QEL_MEMORY_DB_PATH", "/srv/orvel/memory.db", 1);
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    rt->set_last_success(a_receipt());
    auto status = rt->start(Kind::Backup, 5);
    ASSERT_TRUE(status.has_value()) << status.error();
    // Comparing the dumped text fixes the key order as well as the values, and shows that absent
    // values are written as null rather than left out. The receipt is nested in its public form,
    // which leaves out the path.
    EXPECT_EQ(status->to_json().dump(),
              "{\"operation_id\":\"" + status->operation_id +
                  "\",\"kind\":\"backup\",\"phase\":\"inventory\",\"generation\":5,"
                  "\"completed_files\":0,\"completed_bytes\":0,\"error_code\":null,"
                  "\"cipher_digest\":null,\"preview\":null,\"result\":null,"
                  "\"last_successful_backup\":" +
                  a_receipt().public_form().dump() + "}");
    const std::string work_dir = site.work_root + "/" + status->operation_id;
    EXPECT_EQ(mode_of(work_dir), 0700u);
    auto context = rt->run_context();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->work_dir, work_dir);
    EXPECT_EQ(context->durable.original_memory, "/srv/orvel/memory.db");
    EXPECT_FALSE(context->durable.restored_paths);
    EXPECT_EQ(context->durable.schema, 0u);
    // Starting a backup leaves no lifecycle record on disk; at this point the operation is known
    // only to the runtime in memory.
    EXPECT_FALSE(exists(site.control_file("lifecycle.json")));
    rt->with_operation([](OperationSlot& slot) {
        EXPECT_TRUE(slot.running);
        EXPECT_FALSE(slot.wait_confirmed);
    });
    EXPECT_EQ(rt->generation_hint(), 5u);
}

TEST(Operations, StartRefusesWhileAnotherOperationHoldsTheRuntime) {
    Site site;
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    auto first = rt->start(Kind::Backup, 1);
    ASSERT_TRUE(first.has_value());

    // The attempt asks for another kind and generation than the first operation, so the refusal
    // cannot come from a mere repeat. An ASSERT in a lambda leaves only the lambda, so the test
    // goes on after a failure here.
    const auto busy = [&](const char* why) {
        SCOPED_TRACE(why);
        auto again = rt->start(Kind::Restore, 2);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "operation_busy");
    };
    busy("a running backup");
    // Reads the identifier through the slot and dereferences the operation, so one must be
    // current. Comparing it after a refusal shows that the refused start did not replace the
    // operation already there.
    const auto current_id = [&] {
        return rt->with_operation(
            [](OperationSlot& s) { return s.operation->durable.status.operation_id; });
    };
    EXPECT_EQ(current_id(), first->operation_id);

    // Ending the backup first takes the running task out of the picture, so the next refusal can
    // come only from the blocked gate. The gate must then be opened again, or the restore below
    // would be refused for the same reason.
    rt->terminal(std::unexpected(std::string("worker_failed")));
    ASSERT_TRUE(rt->admission()->block().has_value());
    busy("a gate blocked by a normal restart");
    rt->admission()->unblock();

    // A finished backup is replaced; a prepared restore is not.
    auto restore = rt->start(Kind::Restore, 2);
    ASSERT_TRUE(restore.has_value());
    // The binding is set by hand in place of a worker's preparation. After the task ends, it is
    // what sets this restore apart from the failed backup above, which a new start was allowed to
    // replace.
    rt->with_operation([](OperationSlot& s) { s.operation->durable.binding = binding_for(2); });
    rt->terminal({});
    busy("a prepared restore");
    EXPECT_EQ(current_id(), restore->operation_id);
}

TEST(Operations, StatusAnswersTheCurrentOperationTheReceiptOrNothing) {
    Site site;
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    // The answer has two layers: the outer result carries an error, the inner optional says
    // whether there is anything to show. Asking without an identifier on an idle runtime succeeds
    // with an empty optional, while asking for an identifier that matches nothing is an error.
    auto none = rt->status(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto unknown = rt->status("11111111-2222-4333-8444-555555555555");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "operation_not_found");

    rt->set_last_success(a_receipt());
    // With no current operation, the status is built from the receipt: the phase is complete, the
    // generation is 0, and the counts 3 and 4096 appear both at the top level and inside the
    // result.
    auto from_receipt = rt->status(std::nullopt);
    ASSERT_TRUE(from_receipt.has_value() && from_receipt->has_value());
    EXPECT_EQ((*from_receipt)->to_json().dump(),
              "{\"operation_id\":\"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d\",\"kind\":\"backup\","
              "\"phase\":\"complete\",\"generation\":0,\"completed_files\":3,"
              "\"completed_bytes\":4096,\"error_code\":null,\"cipher_digest\":\"" +
                  std::string(64, 'd') +
                  "\",\"preview\":null,\"result\":{\"completed_at\":\"2026-05-01T10:00:00+00:00\","
                  "\"completed_files\":3,\"completed_bytes\":4096,\"restore_outcome\":null},"
                  "\"last_successful_backup\":" +
                  a_receipt().public_form().dump() + "}");
    EXPECT_TRUE(rt->status(a_receipt().operation_id).has_value());

    auto current = rt->start(Kind::Backup, 1);
    ASSERT_TRUE(current.has_value());
    // The receipt's identifier no longer finds anything while another operation is current.
    auto receipt_id = rt->status(a_receipt().operation_id);
    ASSERT_FALSE(receipt_id.has_value());
    EXPECT_EQ(receipt_id.error(), "operation_not_found");
    auto by_id = rt->status(current->operation_id);
    ASSERT_TRUE(by_id.has_value() && by_id->has_value());
    EXPECT_EQ((*by_id)->phase, Phase::Inventory);
    // The receipt shown is the latest one, not the one at start.
    LastSuccess newer = a_receipt();
    newer.operation_id = current->operation_id;
    rt->set_last_success(newer);
    // The operation was started while the older receipt was set, so this passes only if the
    // receipt is looked up when the status is asked for.
    EXPECT_EQ((*rt->status(std::nullopt))->last_successful_backup, newer.public_form());
}

// Two facts besides the error decide the phase. A binding turns a failed or cancelled restore back
// to prepared, so it can be tried again, and a begun journal turns the same failure into a
// recovery halt. Without either, "cancelled" gives the cancelled phase and another error gives
// failed.
TEST(Operations, TerminalPicksThePhaseOfAFailure) {
    struct Case {
        Kind kind;
        bool bound;
        bool journal;
        std::optional<std::string> error;
        Phase phase;
    };
    const Case cases[] = {
        {Kind::Backup, false, false, std::nullopt, Phase::Publishing},
        {Kind::Backup, false, false, "cancelled", Phase::Cancelled},
        {Kind::Backup, false, false, "worker_failed", Phase::Failed},
        {Kind::Restore, false, false, "cancelled", Phase::Cancelled},
        {Kind::Restore, true, false, "worker_failed", Phase::Prepared},
        {Kind::Restore, true, false, "cancelled", Phase::Prepared},
        {Kind::Restore, true, true, "worker_failed", Phase::RecoveryHalt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind_text(c.kind)) + " " + c.error.value_or("success"));
        Site site;
        site.make_root();
        auto rt = opened(site);
        ASSERT_NE(rt, nullptr);
        auto started = rt->start(c.kind, 7);
        ASSERT_TRUE(started.has_value());
        // Each case leaves the initial phase first, so the success row proves that a clean end
        // keeps the phase it finds: publishing goes in and publishing comes out.
        ASSERT_TRUE(rt->phase("publishing").has_value());
        if (c.bound) {
            rt->with_operation(
                [](OperationSlot& s) { s.operation->durable.binding = binding_for(); });
        }
        if (c.journal) {
            const std::string staged = site.parent + "/restore-" + kRestoreId + ".staged";
            make_dir(staged);
            ASSERT_TRUE(rt->control()->begin(kRestoreId, binding_for()).has_value());
        }
        // Both arms are spelled as Result<void> because the conditional operator needs a common
        // type.
        rt->terminal(c.error ? Result<void>(std::unexpected(*c.error)) : Result<void>{});
        rt->with_operation([&](OperationSlot& s) {
            EXPECT_FALSE(s.running);
            EXPECT_EQ(s.operation->durable.status.phase, c.phase);
            // The error code is kept even where the phase returns to prepared: a bound restore
            // that is cancelled ends as prepared with "cancelled" as its code.
            EXPECT_EQ(s.operation->durable.status.error_code, c.error);
        });
    }
}

TEST(Operations, PhaseAndRunContextNeedACurrentOperation) {
    Site site;
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->phase(Phase::Snapshot).error(), "operation_not_found");
    EXPECT_EQ(rt->run_context().error(), "operation_not_found");
    rt->terminal(std::unexpected(std::string("worker_failed")));  // nothing to end: no effect
    ASSERT_TRUE(rt->start(Kind::Backup, 1).has_value());
    // The text overload accepts only known phase names. The refused name leaves the operation
    // usable, as the valid name on the next line shows.
    EXPECT_EQ(rt->phase("paused").error(), "invalid_phase");
    ASSERT_TRUE(rt->phase("encrypting").has_value());
    auto context = rt->run_context();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->durable.status.phase, Phase::Encrypting);
    // The context shares the operation's cancel flag.
    context->cancel->cancel();
    rt->with_operation([](OperationSlot& s) { EXPECT_TRUE(s.operation->cancel->is_cancelled()); });
}

TEST(Operations, WorkerRepliesFoldIntoTheStatusAndTheVaultNameSurvives) {
    Site site;
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    ASSERT_TRUE(rt->start(Kind::Backup, 1).has_value());
    const auto status = [&] { return **rt->status(std::nullopt); };
    struct Step {
        std::string reply;
        std::uint64_t files;
        std::uint64_t bytes;
        std::string preview;
    };
    // The rows build on each other, so their order matters. In row two, -1 and 2.5 are not
    // unsigned integers, and 4 and 100 stay. Row four has no vault name and takes over "Notes";
    // row five's null preview still keeps that name. An array replaces the preview whole, and a
    // reply without a preview leaves it alone. The byte count 18446744073709551615 is the largest
    // 64-bit value and would not survive a detour through a double.
    const Step steps[] = {
        {R"({"completed_files":4,"completed_bytes":100})", 4, 100, "null"},
        {R"({"completed_files":-1,"completed_bytes":2.5})", 4, 100, "null"},
        {R"({"completed_files":"7","preview":{"vault_display":"Notes","counts":{}}})", 4, 100,
         R"({"counts":{},"vault_display":"Notes"})"},
        {R"({"preview":{"scope":["data_root"]}})", 4, 100,
         R"({"scope":["data_root"],"vault_display":"Notes"})"},
        {R"({"preview":null,"completed_bytes":18446744073709551615})", 4, 18446744073709551615u,
         R"({"vault_display":"Notes"})"},
        {R"({"preview":[1,2]})", 4, 18446744073709551615u, "[1,2]"},
        {R"({"completed_files":9})", 9, 18446744073709551615u, "[1,2]"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reply);
        rt->merge_result(nlohmann::json::parse(step.reply));
        const Status now = status();
        EXPECT_EQ(now.completed_files, step.files);
        EXPECT_EQ(now.completed_bytes, step.bytes);
        EXPECT_EQ(now.preview.dump(), step.preview);
    }
}

TEST(Operations, TheApplicationsGateHandsOutLeasesOnlyWhileOpen) {
    Site site;
    // Before a runtime is managed by the application there is no gate to ask, and admission fails
    // with an error of its own instead of letting the writer through.
    auto refused = admit(site.app());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "native_unavailable");

    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    ASSERT_TRUE(site.app().manage(rt));
    {
        auto lease = admit(site.app());
        ASSERT_TRUE(lease.has_value());
        EXPECT_EQ(rt->admission()->writers(), 1u);
        // Blocking succeeds while a lease is still out: it stops new writers but does not wait for
        // the one already admitted. The gate counts as drained only once that lease is destroyed
        // at the end of this scope.
        ASSERT_TRUE(rt->admission()->block().has_value());
        auto blocked = admit(site.app());
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error(), "maintenance_active");
        EXPECT_FALSE(rt->admission()->drained());
    }
    EXPECT_TRUE(rt->admission()->drained());
}

TEST(Operations, TheServiceIsToldOfTheMemoryDatabaseOnlyWhileItLivesInTheDataRoot) {
    Site site;
    auto rt = opened(site);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->service_memory_db(), std::nullopt);
    rt->set_memory_in_data_root(true);
    EXPECT_EQ(rt->service_memory_db(), std::filesystem::path(site.root) / "memory.db");
    // A new operation records where the database is at its start.
    auto started = rt->start(Kind::Restore, 1);
    ASSERT_TRUE(started.has_value());
    auto context = rt->run_context();
    ASSERT_TRUE(context.has_value());
    // Both flags and the recorded path follow the setting made before the start. In the first
    // test, where the setting was not made, restored_paths is false and the path comes from the
    // environment.
    EXPECT_TRUE(context->durable.restored_paths);
    EXPECT_TRUE(context->durable.original_restored_paths);
    EXPECT_EQ(context->durable.original_memory, site.root + "/memory.db");
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
