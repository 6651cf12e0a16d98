// The backup worker protocol through the stand-in's worker: every action round-trips over real
// files, every fault of the worker ends in its code, and the request carries what the worker needs.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "orvel/common/hex.hpp"
#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

using namespace std::chrono_literals;

// A file that can't be digested gives an empty string, which equals no real digest, so the
// comparison in the test fails instead of the helper.
std::string file_sha256(const std::string& path) {
    auto digest = backup::file_digest(path, backup::CIPHER_LIMIT, backup::Cancellation{});
    return digest ? hex_lower(*digest) : std::string();
}

// The type is tested first because get<std::string>() throws on any other JSON type.
bool hex64(const nlohmann::json& value) {
    return value.is_string() && lower_hex_digest(value.get<std::string>());
}

// A runtime with a data root holding a vault folder, and a started operation.
struct Fixture {
    // Declared before the runtime so that it is destroyed after it: members go in reverse order,
    // and the runtime is released while the application still exists.
    Site site;
    std::shared_ptr<BackupRuntime> rt;
    // Taken once, right after the start. Its durable part stays as it was then, while its cancel
    // flag is shared with the contexts that send() fetches later.
    RunContext context;

    // ASSERT macros can't be used in a constructor, so a failed open is reported with ADD_FAILURE
    // and leaves rt null. Tests check rt before they use it.
    explicit Fixture(Kind kind = Kind::Backup, std::uint64_t generation = 6) {
        site.make_root();
        make_dir(site.root + "/managed-vault");
        write_file(site.root + "/managed-vault/inbox.md", "- [ ] call");
        auto opened = site.open();
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        rt = *opened;
        WorkerOptions options;
        // Short polling keeps the many worker runs quick, while the long deadline stays out of the
        // way of tests that aren't about time.
        options.poll = 5ms;
        options.deadline = 20s;
        rt->set_worker_options(options);
        if (!rt->start(kind, generation)) ADD_FAILURE() << "start";
        context = *rt->run_context();
    }

    // Builds the request the way the runtime does, then lays the extra fields over it at the top
    // level. An extra field replaces one of the same name: {"generation", 7} overrides the 6 taken
    // from the operation. Errors from any of the steps come back as the result.
    Result<nlohmann::json> send(std::string_view action, const nlohmann::json& extra = {},
                                std::optional<std::string> data_root = std::nullopt) {
        // Fetched anew for each call, because earlier actions change the operation; inventory, for
        // one, stores the schema that later requests carry.
        auto now = rt->run_context();
        if (!now) return std::unexpected(now.error());
        auto request = rt->request(site.app(), action, data_root.value_or(rt->data_root()),
                                   now->work_dir, now->durable);
        if (!request) return std::unexpected(request.error());
        // The default argument is JSON null, not an empty object, and then nothing is added.
        if (extra.is_object()) {
            for (const auto& [key, value] : extra.items()) (*request)[key] = value;
        }
        return rt->worker(site.app(), *request, *now->cancel);
    }
};

// The steps build on each other and can't be reordered: inventory gives the digest for snapshot,
// snapshot the tar for verify, verify the digest for prepare_restore, and that the staged tree and
// the digest for the checks after it.
TEST(Worker, EveryActionRoundTripsOverRealFiles) {
    Fixture f(Kind::Restore, 6);
    ASSERT_NE(f.rt, nullptr);
    const std::string work = f.context.work_dir;
    // The staged tree lies beside the data root and carries the operation id in its name, the same
    // pattern that Site::journal() uses.
    const std::string staged =
        f.site.parent + "/restore-" + f.context.durable.status.operation_id + ".staged";

    // describe_runtime and inventory, as the runtime wraps them.
    auto inventory = f.rt->inventory(f.site.app());
    ASSERT_TRUE(inventory.has_value()) << inventory.error();
    EXPECT_TRUE(hex64((*inventory)["inventory_sha256"]));
    // The digest in the reply is compared with one computed here from the file, so a worker that
    // reports a digest of something else is caught.
    EXPECT_EQ(nlohmann::json(file_sha256(work + "/inventory.json")),
              (*inventory)["inventory_sha256"]);
    auto after_inventory = f.rt->run_context();
    ASSERT_TRUE(after_inventory.has_value());
    // The 3 comes from the worker's description of itself and is now kept with the operation.
    EXPECT_EQ(after_inventory->durable.schema, 3u);
    const Status& status = after_inventory->durable.status;
    EXPECT_EQ(status.phase, Phase::Inventory);
    EXPECT_EQ(status.completed_files, 3u);  // memory.db, notes/a.md, managed-vault/inbox.md
    EXPECT_EQ(status.preview["vault_display"], "managed-vault");
    EXPECT_TRUE(status.preview["available_work_bytes"].is_number_unsigned());
    EXPECT_GT(status.preview["available_work_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(status.preview["format_version"], 1);

    // snapshot: a real tar of the data root.
    auto snapshot = f.send("snapshot", {{"inventory_sha256", (*inventory)["inventory_sha256"]},
                                        {"writer_stop_generation", 6},
                                        {"ui_preferences", {{"theme", "dark"}}}});
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ((*snapshot)["payload_sha256"], nlohmann::json(file_sha256(work + "/payload.tar")));
    // The snapshot result is merged into the status, and the preview that inventory filled in has
    // to survive that.
    f.rt->merge_result(*snapshot);
    EXPECT_EQ((*f.rt->status(std::nullopt))->preview["vault_display"], "managed-vault");

    // verify and prepare_restore on the "decrypted" payload.
    std::filesystem::copy_file(work + "/payload.tar", work + "/decrypted.tar");
    // The copy has the same bytes as payload.tar, so this digest stands for both, and the worker
    // must arrive at it on its own.
    const std::string tar_digest = file_sha256(work + "/decrypted.tar");
    auto verified = f.send("verify", {{"input_artifact", "decrypted_tar"}});
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ((*verified)["verified_sha256"], nlohmann::json(tar_digest));
    auto prepared = f.send(
        "prepare_restore",
        {{"input_artifact", "decrypted_tar"},
         {"verified_sha256", tar_digest},
         {"destination_generation", 7},
         {"expected_active_generation", 6},
         {"restore_layout", {{"data", staged}, {"vault", f.rt->data_root() + "/managed-vault"}}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_TRUE(hex64((*prepared)["prepared_sha256"]));
    EXPECT_EQ(read_file(staged + "/notes/a.md"), "# a");
    EXPECT_EQ(read_file(staged + "/managed-vault/inbox.md"), "- [ ] call");
    // The preferences went into the tar with the snapshot request. They come back in the reply and
    // must not remain as a file in the staged tree, where they would become part of the data root.
    EXPECT_EQ((*prepared)["ui_preferences"], nlohmann::json({{"theme", "dark"}}));
    EXPECT_FALSE(exists(staged + "/ui-preferences.json"));
    EXPECT_EQ((*prepared)["reconnect_categories"], nlohmann::json::array());
    const std::string prepared_digest = (*prepared)["prepared_sha256"];

    // The staged tree checks out; a changed one does not.
    const nlohmann::json next = {{"generation", 7}, {"recovery_generation", 7}};
    // The staged tree is passed as the data root, so the worker checks it and not the live one.
    // The digest is the one that prepare_restore returned.
    auto checked = f.send(
        "verify_prepared",
        {{"prepared_sha256", prepared_digest}, {"generation", 7}, {"recovery_generation", 7}},
        staged);
    EXPECT_TRUE(checked.has_value()) << checked.error();
    // Changing one file after the digest was taken is enough: the same digest no longer fits the
    // tree.
    write_file(staged + "/notes/a.md", "# changed");
    auto changed = f.send("verify_prepared", {{"prepared_sha256", prepared_digest}}, staged);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "prepared_tree_changed");

    // The recovery actions.
    const nlohmann::json recovery = {{"generation", 7},
                                     {"recovery_generation", 7},
                                     {"expected_recovery_generation", 7},
                                     {"reconciliation_version", 1}};
    // The recovery requests grow from one base: the check adds the prepared digest, reconcile adds
    // resume_at, and finish adds the receipt. They run against the live data root, since send()
    // gets no other.
    nlohmann::json check = recovery;
    check["prepared_sha256"] = prepared_digest;
    EXPECT_TRUE(f.send("recovery_check", check).has_value());
    EXPECT_TRUE(f.send("prepare_recovery", next).has_value());
    nlohmann::json reconcile = recovery;
    reconcile["resume_at"] = "2026-05-01T10:00:00+00:00";
    auto receipt = f.send("resume_reconcile", reconcile);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    ASSERT_TRUE((*receipt)["resume_receipt"].is_object());
    EXPECT_TRUE(hex64((*receipt)["resume_receipt"]["receipt_sha256"]));
    nlohmann::json finish = reconcile;
    // The receipt is handed back exactly as resume_reconcile returned it. The request without it,
    // otherwise identical, is refused below.
    finish["resume_receipt"] = (*receipt)["resume_receipt"];
    EXPECT_TRUE(f.send("finish_recovery", finish).has_value());
    auto without_receipt = f.send("finish_recovery", reconcile);
    ASSERT_FALSE(without_receipt.has_value());
    EXPECT_EQ(without_receipt.error(), "resume_receipt_missing");
}

TEST(Worker, FaultsOfTheWorkerEndInTheirCodes) {
    // 64 characters is the longest error code in the table that is passed through; with one more
    // the runtime reports worker_failed instead.
    const std::string code64(64, 'a');
    struct Case {
        std::string switches;
        std::string error;  // empty: success
    };
    // Limits are tested on both sides: 32768 bytes of output succeed and 32769 don't, while 4096
    // bytes on stderr are a plain failure and 4097 an exceeded limit. Codes with capitals or
    // hyphens become worker_failed. With both a wrong operation and an error, the reply counts as
    // invalid, so the error of a foreign reply is not believed. The last row limits its fault to
    // inventory, so describe_runtime succeeds.
    const std::vector<Case> cases = {
        {"", ""},
        {"error=disk_full_2", "disk_full_2"},
        {"error=" + code64, code64},
        {"error=" + code64 + "a", "worker_failed"},
        {"error=Disk_full", "worker_failed"},
        {"error=disk-full", "worker_failed"},
        {"exit=3", "worker_failed"},
        {"stderr", "worker_failed"},
        {"stderr-bytes=4096", "worker_failed"},
        {"stderr-bytes=4097", "worker_output_limit"},
        {"stdout-bytes=32768", ""},
        {"stdout-bytes=32769", "worker_output_limit"},
        // Far more than a pipe holds: the worker must still be drained to its end.
        {"stdout-bytes=4000000", "worker_output_limit"},
        {"wrong-operation", "worker_invalid_result"},
        {"wrong-protocol", "worker_invalid_result"},
        {"no-action", "worker_invalid_result"},
        {"not-json", "worker_invalid_result"},
        {"wrong-operation,error=disk_full", "worker_invalid_result"},
        {"error=disk_full,only=inventory", ""},
    };
    Fixture f;
    ASSERT_NE(f.rt, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        // The switches are replaced before each request, so one runtime serves the whole table and
        // also shows that a fault leaves nothing behind that spoils the next run.
        f.site.scenario(c.switches);
        const auto began = std::chrono::steady_clock::now();
        auto reply = f.send("describe_runtime");
        if (c.error.empty()) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            // Output of exactly the allowed size must still parse as a complete reply, so its
            // content is checked as well.
            EXPECT_EQ((*reply)["supported_schema"], 3);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.error);
        }
        // Well below the fixture's deadline of 20 seconds, so a worker that is stuck until it gets
        // killed fails here even if its code were right.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
}

TEST(Worker, AWorkerThatNeverEndsIsKilledAtTheDeadline) {
    Fixture f;
    ASSERT_NE(f.rt, nullptr);
    WorkerOptions options;
    options.deadline = 400ms;
    options.poll = 5ms;
    // Replaces the fixture's 20 seconds, which the hanging worker would otherwise use up.
    f.rt->set_worker_options(options);
    f.site.scenario("hang");
    const auto began = std::chrono::steady_clock::now();
    auto reply = f.send("snapshot");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "worker_timeout");
    // The lower bound shows that the worker got its full time; the upper one leaves room for a
    // slow machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

TEST(Worker, ACancelLeavesTheMarkerAndTurnsSuccessIntoCancelled) {
    Fixture f;
    ASSERT_NE(f.rt, nullptr);
    f.site.scenario("until-cancel");
    // send() blocks this thread until the worker ends, so the cancel has to come from another one.
    // The pause lets the worker start first.
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        f.context.cancel->cancel();
    });
    auto reply = f.send("snapshot");
    // Joined before the first ASSERT: returning from the test with a joinable thread would end the
    // process.
    canceller.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "cancelled");
    EXPECT_TRUE(exists(f.context.work_dir + "/cancel"));
    // Without the worker noticing, the answer is the same.
    f.site.scenario("");
    // The flag is never cleared for this operation, so even a worker that answers normally gives
    // "cancelled".
    EXPECT_EQ(f.send("describe_runtime").error(), "cancelled");
}

TEST(Worker, DiscoverNeedsANonNegativeIntegerSchema) {
    // A float, a negative number and a string. 3.0 is refused although its value is whole, because
    // the JSON type counts.
    for (const char* schema : {"3.0", "-1", "\"3\""}) {
        SCOPED_TRACE(schema);
        // A new fixture per value, so that the schema starts at 0 and the check below shows that a
        // refused reply stored nothing.
        Fixture f;
        ASSERT_NE(f.rt, nullptr);
        f.site.scenario(std::string("schema=") + schema);
        auto found = f.rt->discover(f.site.app());
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), "worker_invalid_result");
        EXPECT_EQ(f.rt->run_context()->durable.schema, 0u);
    }
    Fixture f;
    // Zero passes as a schema, but it is also the value before any discovery, so the request sends
    // schema_max as null and not as 0.
    f.site.scenario("schema=0");
    ASSERT_TRUE(f.rt->discover(f.site.app()).has_value());
    auto request = f.rt->request(f.site.app(), "inventory", f.rt->data_root(), f.context.work_dir,
                                 f.rt->run_context()->durable);
    EXPECT_TRUE((*request)["build"]["schema_max"].is_null());
}

TEST(Worker, TheWorkerRunsWithAClearedEnvironment) {
    Fixture f;
    ASSERT_NE(f.rt, nullptr);
    ::setenv("ORVEL_SECRET_FOR_TEST", "never passed on", 1);
    f.site.scenario("echo-env");
    auto reply = f.send("describe_runtime");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const std::string work = f.context.work_dir;
    // The whole object is compared, so one more inherited variable would fail the test, be it the
    // one set above or the QEL_DATA_DIR that Site sets. Home, temporary and XDG directories all
    // point into the work directory, which keeps the worker's files there.
    EXPECT_EQ((*reply)["environment"], nlohmann::json({{"PATH", "/usr/bin:/bin"},
                                                       {"QEL_EDITION", "alpha"},
                                                       {"HOME", work},
                                                       {"TMPDIR", work},
                                                       {"XDG_CACHE_HOME", work},
                                                       {"XDG_CONFIG_HOME", work},
                                                       {"XDG_DATA_HOME", work}}));
}

TEST(Worker, RequestsAreCompactSortedAndNameTheRightMemoryDatabase) {
    Fixture f(Kind::Backup, 6);
    ASSERT_NE(f.rt, nullptr);
    const std::string root = f.rt->data_root();
    auto request =
        f.rt->request(f.site.app(), "inventory", root, f.context.work_dir, f.context.durable);
    ASSERT_TRUE(request.has_value());
    // The revision depends on the build, so its form is checked here and its value is inserted
    // into the expected text below.
    const std::regex revision("[0-9a-f]{40}");
    const std::string rev = (*request)["build"]["revision"];
    EXPECT_TRUE(std::regex_match(rev, revision)) << rev;
    // Comparing the dumped text, not the JSON value, also fixes the order of the keys and the
    // absence of spaces. schema_max is null because this operation never ran a discovery.
    EXPECT_EQ(
        request->dump(),
        "{\"action\":\"inventory\",\"build\":{\"app_version\":\"0.0.0\",\"revision\":\"" + rev +
            "\",\"schema_max\":null},\"edition\":\"alpha\",\"generation\":6,\"limits\":{"
            "\"file_count\":10000,\"manifest_bytes\":16777216,\"payload_bytes\":1073741824,"
            "\"tar_overhead_bytes\":33554432},\"operation_id\":\"" +
            f.context.durable.status.operation_id +
            "\",\"protocol_version\":1,\"roots\":{\"data\":\"" + root + "\",\"memory_db\":\"" +
            root + "/memory.db\",\"vault\":null,\"work\":\"" + f.context.work_dir + "\"}}");

    // Returns the error code in place of a path when the request fails, so that the comparison
    // shows the reason.
    const auto memory_for = [&](const std::string& data, const Durable& context) {
        auto r = f.rt->request(f.site.app(), "snapshot", data, f.context.work_dir, context);
        return r ? (*r)["roots"]["memory_db"].get<std::string>() : r.error();
    };
    Durable bound = f.context.durable;
    bound.binding = binding_for(6);
    bound.original_memory = "/srv/original/memory.db";
    // A trailing slash still means the data root and doesn't end up doubled in the path.
    EXPECT_EQ(memory_for(root + "/", f.context.durable), root + "/memory.db");
    EXPECT_EQ(memory_for("/srv/staged", f.context.durable), "/srv/staged/memory.db");
    EXPECT_EQ(memory_for(root, bound), root + "/memory.db");  // no journal: the tree's own

    // Another start of the same home, where the database lives outside the data root.
    f.rt.reset();
    ::setenv("QEL_MEMORY_DB_PATH", "/srv/orvel/memory.db", 1);
    // The old runtime had to go first: while it lives it holds the control lock, and this open
    // would end in operation_busy.
    auto reopened = f.site.open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    f.rt = *reopened;
    // The path from the environment applies to the live data root until the runtime is told that
    // the memory lies inside it; then the tree's own file is named.
    EXPECT_EQ(memory_for(root, f.context.durable), "/srv/orvel/memory.db");
    f.rt->set_memory_in_data_root(true);
    EXPECT_EQ(memory_for(root, f.context.durable), root + "/memory.db");

    // A bound restore whose journal put the old tree back names the original database.
    const std::string staged = f.site.parent + "/restore-" + std::string(kRestoreId) + ".staged";
    // apply() swaps a staged tree into place, so one has to exist under the id that the journal is
    // begun with.
    make_dir(staged);
    backup::RestoreControl& control = *f.rt->control();
    ASSERT_TRUE(control.begin(kRestoreId, binding_for(6)).has_value());
    // A journal that has only begun changes nothing yet: the tree's own database is still named.
    EXPECT_EQ(memory_for(root, bound), root + "/memory.db");
    ASSERT_TRUE(control.apply(binding_for(6), backup::Cancellation{}).has_value());
    ASSERT_TRUE(control.rollback(binding_for(6)).has_value());
    // The runtime is still set to keep its memory inside the data root, but the rolled-back
    // journal takes precedence: the old tree is back, and its database was the original one
    // outside.
    EXPECT_EQ(memory_for(root, bound), "/srv/original/memory.db");
}

TEST(Worker, RefusalsBeforeAnyProcessRuns) {
    Fixture f;
    ASSERT_NE(f.rt, nullptr);
    // A request that is valid as it stands. Each variant below changes one thing in a copy, so
    // each code belongs to that change.
    auto base = f.rt->request(f.site.app(), "describe_runtime", f.rt->data_root(),
                              f.context.work_dir, f.context.durable);
    ASSERT_TRUE(base.has_value());

    nlohmann::json no_work = *base;
    no_work["roots"]["work"] = nullptr;
    EXPECT_EQ(f.rt->worker(f.site.app(), no_work, backup::Cancellation{}).error(), "invalid_root");

    nlohmann::json large = *base;
    // The padding alone has 65536 characters, and the other fields come on top of it.
    large["padding"] = std::string(65'536, 'x');
    EXPECT_EQ(f.rt->worker(f.site.app(), large, backup::Cancellation{}).error(), "request_limit");

    nlohmann::json not_text = *base;
    // A lone 0xff is not valid UTF-8, so the request can't be written as JSON text.
    not_text["roots"]["data"] = std::string("/srv/\xff");
    EXPECT_EQ(f.rt->worker(f.site.app(), not_text, backup::Cancellation{}).error(),
              "invalid_request");

    std::filesystem::remove(f.site.resources + "/orvel-sidecar/orvel-sidecar");
    EXPECT_EQ(f.rt->worker(f.site.app(), *base, backup::Cancellation{}).error(),
              "worker_unavailable");
}

TEST(Worker, FreeSpaceIsMeasuredOnTheFileSystemOfThePath) {
    Site site;
    auto space = available_space(site.home);
    ASSERT_TRUE(space.has_value()) << space.error();
    EXPECT_GT(*space, 0u);
    EXPECT_EQ(available_space("relative/path").error(), "invalid_root");
    // An absolute path that doesn't exist is an error of its own; the space of the nearest
    // existing parent is not reported in its place.
    EXPECT_EQ(available_space(site.home + "/missing/dir").error(), "native_io_failed");
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
