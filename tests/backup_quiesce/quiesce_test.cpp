// Quiesce and the normal restart with the stand-in local service as the real child, inside the
// headless shell: the gate, writer leases, voice sessions, the maintenance requests the service
// receives, the proven stop, and the restart and wait commands as the page calls them.
#include "orvel/backup_runtime/quiesce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../app/backup_site.hpp"
#include "orvel/app/app.hpp"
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
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

class WithStandIn : public BackupSite {
protected:
    void SetUp() override {
        make_site("orvel-quiesce-", "data");
        // A skip or a fatal failure inside make_site returns from that helper only; without this
        // check SetUp would go on with a site that was not made.
        if (IsSkipped() || HasFatalFailure()) return;
        use_runtime();
        neighbours_->log_line = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(line);
        };
    }

    // The application's states, its command dispatcher, and the first generation published.
    void start_app(br::QuiesceTimings timings = {.deadline = 400ms, .poll = 20ms}) {
        // The default timings are short so that a wait passes its deadline within a test: 400 ms
        // hold about twenty polls of 20 ms.
        start_site(timings, [this](orvel::shell::Builder& builder, orvel::shell::Config& config) {
            auto voice = std::make_shared<br::VoiceSnapshotSource>();
            // Reads voice_ anew at each call, so a later set_voice reaches a quiesce that is
            // already polling.
            voice->snapshot = [this]() -> std::optional<Json> {
                std::lock_guard lock(mutex_);
                // Empty until a test calls set_voice; the first quiesce test runs that way and
                // still expects ulko_sessions to be 0.
                return voice_;
            };
            builder.manage(voice);
            builder.manage(std::make_shared<orvel::app_lock::AppLockController>(
                false, orvel::app_lock::AppLockSettings{}));
            // The application's own operations and state checks are installed, so invoke goes
            // through the same caller checks and error answers as a page's call.
            builder.invoke_handler(orvel::command_dispatcher::command_handler(
                orvel::app::operations(), orvel::app::state_checks()));
            // A second window, needed only as a caller that the restart and wait commands must
            // refuse.
            config.windows.push_back(
                orvel::shell::WindowConfig{.label = "desktop-companion", .title = "Companion"});
        });
    }

    // Signal 0 delivers nothing and only asks whether the process exists. Pid 0 is ruled out first
    // because kill would take it as the caller's own process group and succeed. An ended child
    // that was not yet reaped still counts as alive, so false also means it was reaped.
    static bool alive(std::uint32_t pid) {
        return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
    }

    void set_voice(std::optional<Json> snapshot) {
        std::lock_guard lock(mutex_);
        voice_ = std::move(snapshot);
    }
    // Hands out a copy made under the lock, so a caller can walk the lines while new ones arrive.
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }

    // Registers a backup for the current generation and leaves quiesce to the test. A refusal is
    // recorded as a failure and answered with a default Status, so the test goes on from there.
    br::Status start_backup() {
        auto status = runtime_->start(br::Kind::Backup, generation());
        EXPECT_TRUE(status.has_value()) << status.error();
        return status.value_or(br::Status{});
    }
    // A failed lookup and an unknown operation both become a default Status, which lets the
    // polling lambdas read fields without checking first.
    br::Status status_of(const std::string& id) {
        auto status = runtime_->status(id);
        if (!status || !status->has_value()) return {};
        return **status;
    }

    // Runs quiesce for `operation` on its own thread.
    std::future<br::Result<void>> quiesce_async(
        const br::Status& operation, std::shared_ptr<orvel::backup::Cancellation> cancel) {
        // The operation and the shared cancellation are copied into the task, so they live as long
        // as the thread needs them. A future from std::async waits in its destructor for the task
        // to end, so the thread is gone before the fixture is torn down.
        return std::async(std::launch::async, [this, operation, cancel] {
            return br::BackupRuntime::quiesce(runtime_, app(), operation, *cancel);
        });
    }

    // Calls a command as the window named `label` would; the 60 s bound is for the answer as a
    // whole.
    orvel::shell::headless::Answer invoke(std::string_view label, std::string command,
                                          orvel::shell::Json args = orvel::shell::Json::object()) {
        return harness_->invoke(label, std::move(command), std::move(args), {}, 60s);
    }

    std::mutex mutex_;
    std::vector<std::string> logs_;
    std::optional<Json> voice_;
};

// ---- Quiesce
// -------------------------------------------------------------------------------------

TEST_F(WithStandIn, QuiesceDrainsTheServiceOverPollsSealsItAndProvesItsEnd) {
    // The number of drains these tests expect is this switch's number plus one: 3 gives four
    // drains, 1 gives two, and without the switch a single drain is enough.
    service_scenario("maintenance-writers=3");
    start_app();
    // Read before quiesce, since the check below needs the pid of the service that was stopped.
    const std::uint32_t pid = service_pid();
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();

    auto result = br::BackupRuntime::quiesce(runtime_, app(), operation, *cancel);

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(gate_blocked()) << "the gate stays blocked until the service runs again";
    EXPECT_TRUE(exit_proven());
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(operations(),
              (std::vector<std::string>{"begin", "drain", "drain", "drain", "drain", "seal"}));
    const std::string g = std::to_string(operation.generation);
    // Bodies are compared as text, so key order and spacing count too. For generation 1 a drain
    // reads {"generation":1,"operation_id":"...","timeout_seconds":0}; the other requests end
    // after the operation id.
    for (const auto& [op, body] : received()) {
        const std::string expected = R"({"generation":)" + g + R"(,"operation_id":")" +
                                     operation.operation_id + "\"" +
                                     (op == "drain" ? R"(,"timeout_seconds":0})" : "}");
        EXPECT_EQ(body, expected) << op;
    }
    // A finished quiesce leaves the operation in Waiting; moving it on is the business of the flow
    // that called quiesce.
    const br::Status after = status_of(operation.operation_id);
    EXPECT_EQ(after.phase, br::Phase::Waiting);
    EXPECT_EQ(after.error_code, std::nullopt);
    // An empty backend object with a count of 0 is the service's answer that nobody is writing.
    // Before the service has been asked, both fields are null, as the next test checks.
    EXPECT_EQ(after.preview["blockers"].dump(),
              R"({"native":{"native_writers":0,"ulko_sessions":0},"backend":{},)"
              R"("backend_count":0,"wait_confirmation_required":false})");
    // A stop that goes as planned writes no line with this prefix, so a single one fails the test.
    for (const auto& line : logs()) EXPECT_FALSE(line.starts_with("[orvel]")) << line;

    // The flow that owns the stop has ended; the restart command finds the gate blocked and
    // brings the service back from there.
    runtime_->terminal({});
    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
    EXPECT_TRUE(restarted->is_null());
    EXPECT_FALSE(gate_blocked());
    // Quiesce and restart together move the counter by one: stopping the service for the backup
    // does not use up a generation of its own.
    EXPECT_EQ(generation(), operation.generation + 1);
    EXPECT_NE(published().port, 0);
}

TEST_F(WithStandIn, QuiesceWaitsForAWriterPastItsDeadlineUntilTheUserConfirms) {
    start_app();
    // The lease plays a writer, such as an import, that entered the gate before quiesce blocked
    // it. Quiesce has to wait for it to be given back.
    auto lease = br::admit(runtime_->admission());
    ASSERT_TRUE(lease.has_value());
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();
    auto running = quiesce_async(operation, cancel);

    // The blockers are null until quiesce publishes its first count, so the type is checked before
    // the number is read.
    ASSERT_TRUE(eventually([&] {
        auto blockers = status_of(operation.operation_id).preview["blockers"];
        return blockers.is_object() && blockers["native"]["native_writers"] == 1;
    }));
    {
        auto blockers = status_of(operation.operation_id).preview["blockers"];
        // Null rather than 0: the service is not asked about its writers while a native one is
        // still inside.
        EXPECT_TRUE(blockers["backend"].is_null());
        EXPECT_TRUE(blockers["backend_count"].is_null());
    }
    // Past the 400 ms deadline the wait asks for confirmation instead of giving up.
    ASSERT_TRUE(eventually([&] {
        return status_of(operation.operation_id)
                   .preview["blockers"]["wait_confirmation_required"] == true;
    }));
    EXPECT_THAT(operations(), Not(Contains("begin"))) << "a writer is still inside the gate";
    { auto released = std::move(*lease); }
    // Ten polls of 20 ms, time enough for quiesce to move on by itself if the writer's leaving
    // were all it waited for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout)
        << "without a confirmation the wait goes on";

    // The wait command, as the page calls it.
    auto wrong = invoke("main", "orvel_backup_wait", {{"operationId", "another"}});
    // Both refused calls come before the valid one, since the valid one ends the wait. An unknown
    // operation and a foreign window get different codes.
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "operation_not_waiting");
    auto foreign =
        invoke("desktop-companion", "orvel_backup_wait", {{"operationId", operation.operation_id}});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), "invalid_caller");
    auto confirmed = invoke("main", "orvel_backup_wait", {{"operationId", operation.operation_id}});
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().dump();
    // The command takes operationId but answers with the status in its stored form, where the key
    // is operation_id.
    EXPECT_EQ((*confirmed)["phase"], "waiting");
    EXPECT_EQ((*confirmed)["operation_id"], operation.operation_id);

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Exactly one of each: begin is sent only after the confirmation, and with no writers in the
    // service the first drain already reports it empty.
    EXPECT_THAT(operations(), ElementsAre("begin", "drain", "seal"));
    EXPECT_EQ(status_of(operation.operation_id).preview["blockers"]["wait_confirmation_required"],
              false);

    // Once quiesce has moved on, there is nothing left to confirm.
    runtime_->terminal({});
    auto late = invoke("main", "orvel_backup_wait", {{"operationId", operation.operation_id}});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "operation_not_waiting");
}

TEST_F(WithStandIn, VoiceSessionsHoldQuiesceBeforeMaintenanceBegins) {
    start_app();
    // Set before quiesce starts, so its first reading sees it. The recording task counts as one
    // session and the recovery entry as another, which makes the 2 awaited below.
    set_voice(Json{{"task", {{"phase", "recording"}}},
                   {"recovery_sessions", Json::array({Json{{"id", "s1"}}})}});
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();
    auto running = quiesce_async(operation, cancel);

    ASSERT_TRUE(eventually([&] {
        return status_of(operation.operation_id).preview["blockers"]["native"]["ulko_sessions"] ==
               2;
    }));
    // Five poll intervals pass with the sessions still open; a begin sent in spite of them would
    // show up in operations().
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(operations().empty());
    // An idle task and an empty list count as 0, which lets quiesce go on to begin.
    set_voice(Json{{"task", {{"phase", "idle"}}}, {"recovery_sessions", Json::array()}});
    // The deadline may have passed meanwhile; confirming is harmless either way.
    (void)br::confirm_wait(*runtime_, operation.operation_id);

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_THAT(operations(), ElementsAre("begin", "drain", "seal"));
}

TEST_F(WithStandIn, AQuiesceFailureOfTheServiceIsShownWhilePollingGoesOn) {
    service_scenario("maintenance-quiesce-failed=3");
    start_app();
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();
    auto running = quiesce_async(operation, cancel);
    // Holds each change of the error code once, since equal neighbours are merged. Sampling every
    // 2 ms against a poll of 20 ms makes it unlikely that a code shown for one interval is missed.
    std::vector<std::optional<std::string>> seen;
    while (running.wait_for(2ms) != std::future_status::ready) {
        auto code = status_of(operation.operation_id).error_code;
        if (seen.empty() || seen.back() != code) seen.push_back(code);
    }
    auto result = running.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Checks only that the code was shown at some time; how often it came and went depends on
    // timing.
    EXPECT_THAT(seen, Contains(std::optional<std::string>("maintenance_quiesce_failed")));
    EXPECT_EQ(status_of(operation.operation_id).error_code, std::nullopt)
        << "the next reply without an error clears it";
}

// One way for quiesce to end in an error before anything is sealed: the service's switches,
// whether the test cancels, and what must be true afterwards.
struct GiveUpCase {
    const char* name;
    const char* switches;
    bool cancel_during_drain;
    const char* error;
    // Whether the service received a cancel request, answered or not.
    bool cancel_sent;
    // True only where the service may still be in maintenance, because opening the gate would then
    // let writers in against a service that does not take their work.
    bool gate_stays_blocked;
};

class QuiesceGivesUp : public WithStandIn, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(QuiesceGivesUp, AndReopensTheGateOnlyWhenTheServiceIsNoLongerInMaintenance) {
    const GiveUpCase& c = GetParam();
    service_scenario(c.switches);
    start_app();
    const std::uint32_t pid = service_pid();
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();
    auto running = quiesce_async(operation, cancel);
    if (c.cancel_during_drain) {
        // Three requests are one begin and at least two drains, so the cancellation lands in the
        // middle of draining. With 50 writers configured, the draining is far from over at that
        // point.
        ASSERT_TRUE(eventually([&] { return operations().size() >= 3; }));  // begin, drains
        cancel->cancel();
    }
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    // When the cancel request itself gets no answer, its failure replaces "cancelled" as the
    // result, so the caller learns that maintenance was not undone.
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(gate_blocked(), c.gate_stays_blocked);
    const auto sent = operations();
    // A hanging cancel still counts as sent, since operations() lists what the service received
    // and not what it answered.
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "cancel") != sent.end(), c.cancel_sent);
    EXPECT_THAT(sent, Not(Contains("seal"))) << "nothing was sealed";
    EXPECT_TRUE(alive(pid)) << "the service was not stopped";
}

// A refused begin never entered maintenance, so there is nothing to cancel and the gate opens. An
// accepted cancel ends maintenance and the gate opens as well. With an unanswered cancel the state
// of the service is unknown and the gate stays blocked.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuiesceGivesUp,
    ::testing::Values(GiveUpCase{"begin_refused", "maintenance-refuse=restore_in_progress", false,
                                 "restore_in_progress", false, false},
                      GiveUpCase{"cancelled_while_draining", "maintenance-writers=50", true,
                                 "cancelled", true, false},
                      GiveUpCase{"cancel_not_taken",
                                 "maintenance-writers=50,maintenance-hang=cancel", true,
                                 "maintenance_failed", true, true}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(WithStandIn, QuiesceEndsWhenTheServiceGenerationChanges) {
    start_app();
    // Holds quiesce at the native writers, before begin, so the generation changes while the
    // service is not yet in maintenance.
    auto lease = br::admit(runtime_->admission());
    ASSERT_TRUE(lease.has_value());
    const br::Status operation = start_backup();
    auto cancel = std::make_shared<orvel::backup::Cancellation>();
    auto running = quiesce_async(operation, cancel);
    // A published preview proves that quiesce is in its wait; ending the service earlier could hit
    // it before it had started.
    ASSERT_TRUE(eventually([&] { return status_of(operation.operation_id).preview.is_object(); }));
    orvel::kill_sidecar(app());  // the application's exit moves the counter

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "generation_changed");
    EXPECT_FALSE(gate_blocked()) << "maintenance had not begun";
}

// ---- The normal restart -------------------------------------------------------------------------

TEST_F(WithStandIn, TheRestartCommandDrainsStopsAndStartsANewGeneration) {
    service_scenario("maintenance-writers=1");
    start_app();
    const std::uint64_t g = generation();
    const std::uint32_t pid = service_pid();
    // Kept to show that the new service is published under a different handle and that the old one
    // is not simply reused.
    const orvel::SidecarHandle before = published();

    auto foreign = invoke("desktop-companion", "orvel_restart_sidecar");
    ASSERT_FALSE(foreign.has_value());
    // This command refuses a foreign window with a German sentence, whereas orvel_backup_wait
    // answers the code invalid_caller.
    EXPECT_EQ(foreign.error(),
              "Fenster 'desktop-companion' darf diesen Orvel-Befehl nicht ausführen.");
    // The caller is checked first: a refused restart sends the service no request at all.
    EXPECT_TRUE(operations().empty());

    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
    EXPECT_TRUE(restarted->is_null());
    // One configured writer costs one extra drain before the service can be sealed.
    EXPECT_THAT(operations(), ElementsAre("begin", "drain", "drain", "seal"));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(generation(), g + 1);
    EXPECT_NE(published(), before);
    EXPECT_NE(published().port, 0);
    EXPECT_FALSE(gate_blocked());
    for (const auto& line : logs()) EXPECT_FALSE(line.starts_with("[orvel]")) << line;
}

TEST_F(WithStandIn, TheRestartGivesUpOnAWriterThatStaysPastTheDeadline) {
    start_app();
    const std::uint32_t pid = service_pid();
    // Held to the end of the test. A backup's quiesce would ask the user to confirm and wait on; a
    // restart has nobody to ask, so it fails at the deadline and reopens the gate.
    auto lease = br::admit(runtime_->admission());
    ASSERT_TRUE(lease.has_value());
    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "maintenance_timeout");
    EXPECT_TRUE(operations().empty()) << "no begin while a writer is inside";
    EXPECT_FALSE(gate_blocked());
    EXPECT_TRUE(alive(pid));
}

TEST_F(WithStandIn, TheRestartLeavesARunningBackupAlone) {
    start_app();
    const std::uint32_t pid = service_pid();
    start_backup();
    ASSERT_TRUE(runtime_->admission()->block().has_value());  // as its quiesce holds it
    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_FALSE(restarted.has_value());
    // The restart is turned away because of the registered backup, before it touches the service.
    EXPECT_EQ(restarted.error(), "operation_busy");
    EXPECT_TRUE(operations().empty());
    EXPECT_TRUE(alive(pid));
    // The block belongs to the backup. A refused restart that lifted it would let writers in while
    // the backup counts on quiet data.
    EXPECT_TRUE(gate_blocked());
}

TEST_F(WithStandIn, TheRestartLeavesAnInterruptedRestoreToTheUser) {
    // Builds the state an interrupted restore leaves behind: a control directory beside the data,
    // a staged tree, and a begun operation that never finished.
    auto control =
        orvel::backup::RestoreControl::open(root_.string(), "data", ".data-backup-control");
    ASSERT_TRUE(control.has_value()) << orvel::backup::error_text(control.error());
    const std::string operation = "0b7c2f0e-5d7a-4c1e-9a51-2f3b4c5d6e7f";
    auto staged = (*control)->stage_path(operation);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(orvel::backup::create_private_directory(*staged).has_value());
    ASSERT_TRUE((*control)->begin(operation, orvel::backup::Binding{.generation = 1}).has_value());
    // SetUp has already made a runtime without this restore. The second call, made before the
    // application starts, puts one in its place that owns the control; `control` has been moved
    // from and must not be used after it.
    use_runtime(std::move(*control));
    start_app();
    const std::uint32_t pid = service_pid();
    ASSERT_TRUE(runtime_->admission()->block().has_value());  // as start-up does for a journal

    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_FALSE(restarted.has_value());
    // Restarting the service here would run it on data whose restore is undecided, so the command
    // refuses and leaves service and gate as they were.
    EXPECT_EQ(restarted.error(), "restore_not_resumed");
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(gate_blocked());
    EXPECT_TRUE(operations().empty());
}

TEST_F(WithStandIn, TheRestartDrainErrorCancelsMaintenanceAndReopensTheGate) {
    service_scenario("maintenance-quiesce-failed=1");
    start_app();
    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "maintenance_quiesce_failed");
    // Unlike a backup's quiesce, which shows this error and polls on, the restart stops at the
    // first one. Begin had been accepted, so cancel must follow before the gate may open, or the
    // service would stay in maintenance.
    EXPECT_THAT(operations(), ElementsAre("begin", "drain", "cancel"));
    EXPECT_FALSE(gate_blocked());
}

TEST_F(WithStandIn, AKilledServiceIsStartedAgainWithoutMaintenance) {
    start_app();
    const std::uint64_t g = generation();
    const std::uint32_t pid = service_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);  // a crash
    // Both conditions must hold before the restart, so that it starts from a crash already
    // noticed. The crash itself takes g + 1, which is why the restarted service below runs as g +
    // 2.
    ASSERT_TRUE(eventually([&] { return generation() == g + 1 && exit_proven(); }))
        << "the crash fails the generation";
    // Port 0 means that no service is published.
    EXPECT_EQ(published().port, 0);

    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
    EXPECT_TRUE(operations().empty()) << "there was no service to drain";
    EXPECT_EQ(generation(), g + 2);
    EXPECT_NE(published().port, 0);
    EXPECT_FALSE(gate_blocked());
}

TEST_F(WithStandIn, AFailedRestartOpensTheGateAndTheNextOneStartsTheService) {
    start_app();
    const std::uint64_t g = generation();
    // The next service refuses its readiness probe.
    service_scenario("me-401");
    // Shortened so that the refused probe gives up after a second; it is put back to 20 s below
    // for the service that is meant to come up.
    neighbours_->probe.deadline = 1s;
    auto failed = invoke("main", "orvel_restart_sidecar");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "sidecar_restart_failed");
    EXPECT_FALSE(gate_blocked()) << "imports and recordings are admitted again";
    // The failed start may be answered before the end of its process is proven, so this waits. The
    // next restart then begins from a stopped service.
    ASSERT_TRUE(eventually([&] { return exit_proven(); }));

    service_scenario("");
    neighbours_->probe.deadline = 20s;
    auto restarted = invoke("main", "orvel_restart_sidecar");
    ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
    EXPECT_FALSE(gate_blocked());
    EXPECT_EQ(generation(), g + 3);  // g + 1 failed, g + 2 is its failure, g + 3 runs
    EXPECT_NE(published().port, 0);
}

// "Try again" on the failure screen against a service that ends as soon as it starts: each
// click is answered as soon as that service has ended, never at the restart's deadline, and
// leaves the gate open, from whichever state the restart begins.
TEST_F(WithStandIn, ARestartWhoseServiceEndsAtOnceAnswersAtOnceAndOpensTheGate) {
    // The state the service is in when the user first clicks. The trace prints it as a number: 0
    // is Running, 1 Crashed, 2 BlockedAfterBackupStop.
    enum class From { Running, Crashed, BlockedAfterBackupStop };
    for (const From from : {From::Running, From::Crashed, From::BlockedAfterBackupStop}) {
        SCOPED_TRACE(static_cast<int>(from));
        service_scenario("");
        // One application serves all three rounds, so each round has to end with a running service
        // and an open gate for the next to build on.
        if (!harness_) start_app();
        if (HasFatalFailure()) return;
        // No answer before this deadline means the restart waited for it.
        neighbours_->stop.restart_deadline = 1h;
        if (from == From::Crashed) {
            const std::uint64_t g = generation();
            ASSERT_EQ(::kill(static_cast<pid_t>(service_pid()), SIGKILL), 0);
            // The crash must be registered first, or the click would meet a service still taken
            // for running.
            ASSERT_TRUE(eventually([&] { return generation() == g + 1 && exit_proven(); }));
        } else if (from == From::BlockedAfterBackupStop) {
            // A backup stopped the service and ended without starting it again.
            const br::Status operation = start_backup();
            auto quiet = quiesce_async(operation, std::make_shared<orvel::backup::Cancellation>());
            ASSERT_EQ(quiet.wait_for(60s), std::future_status::ready);
            ASSERT_TRUE(quiet.get().has_value());
            runtime_->terminal({});
            ASSERT_TRUE(gate_blocked());
        }

        service_scenario("exit-before-ready");
        // The first click starts from the state of this round, the second from whatever the failed
        // restart left behind; both must end alike.
        for (int click = 0; click < 2; ++click) {
            // The 60 s bound lies far below the restart deadline of one hour, so a restart that
            // waited for its deadline could not give the expected answer in time.
            auto failed = harness_->invoke("main", "orvel_restart_sidecar", {}, {}, 60s);
            ASSERT_FALSE(failed.has_value());
            EXPECT_EQ(failed.error(), "sidecar_restart_failed");
            EXPECT_FALSE(gate_blocked());
            // Checked without waiting, unlike in the test before: once the answer is there, the
            // end of the service must already be proven.
            EXPECT_TRUE(exit_proven());
            EXPECT_EQ(published().port, 0);
        }

        // Brings back a healthy service with an ordinary deadline, which also shows that two
        // failures in a row leave nothing in the way of a good start.
        service_scenario("");
        neighbours_->stop.restart_deadline = 30s;
        auto restarted = invoke("main", "orvel_restart_sidecar");
        ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
        EXPECT_FALSE(gate_blocked());
        EXPECT_NE(published().port, 0);
    }
}

// ---- Rules without a service
// ----------------------------------------------------------------------

TEST(MaintenanceProgress, DrainedOnlyWithTrueAndAnIntegerZero) {
    struct Case {
        const char* reply;
        std::optional<bool> drained;  // none: the error below
        const char* error = "";
    } cases[] = {
        {R"({"drained":true,"active_count":0})", true},
        {R"({"drained":true,"active_count":0.0})", false},
        {R"({"drained":true,"active_count":1})", false},
        {R"({"drained":true})", false},
        {R"({"drained":"true","active_count":0})", false},
        {R"({"drained":false,"active_count":0})", false},
        {R"({"drained":true,"active_count":0,"error_code":null})", true},
        {R"({"drained":true,"active_count":0,"error_code":"maintenance_quiesce_failed"})",
         std::nullopt, "maintenance_quiesce_failed"},
        {R"({"drained":false,"error_code":"writer_stuck"})", std::nullopt, "maintenance_failed"},
        {R"({"error_code":false})", std::nullopt, "maintenance_failed"},
        {R"({"active_count":null,"writers":null})", false},
    };
    for (const auto& c : cases) {
        auto result = br::maintenance_progress(Json::parse(c.reply));
        // Asks whether an answer is expected at all, not whether it is true: a case that expects
        // false also takes this branch, and the value is compared below.
        if (c.drained) {
            ASSERT_TRUE(result.has_value()) << c.reply << ": " << result.error();
            EXPECT_EQ(*result, *c.drained) << c.reply;
        } else {
            ASSERT_FALSE(result.has_value()) << c.reply;
            EXPECT_EQ(result.error(), c.error) << c.reply;
        }
    }
}

// The sum has two parts. A task in any listed phase but idle and error adds one, and each recovery
// session adds one unless it is marked discardable. So transcript_ready with two sessions gives 1
// + 2 = 3, and an idle task with one discardable and one other session gives 1.
TEST(UlkoSessions, CountRecoverySessionsAndATaskThatHoldsData) {
    struct Case {
        const char* snapshot;
        std::uint64_t sessions;
    } cases[] = {
        {R"({"task":{"phase":"idle"},"recovery_sessions":[]})", 0},
        {R"({"task":{"phase":"error"},"recovery_sessions":[]})", 0},
        {R"({"task":{"phase":"recording"},"recovery_sessions":[]})", 1},
        {R"({"task":{"phase":"transcribing"},"recovery_sessions":[]})", 1},
        {R"({"task":{"phase":"transcript_ready"},"recovery_sessions":[{},{}]})", 3},
        {R"({"task":{"phase":"idle"},"recovery_sessions":[{"id":"a"}]})", 1},
        {R"({"task":{"phase":"idle"},"recovery_sessions":[{"discardable":true},)"
         R"({"discardable":false}]})",
         1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(br::ulko_sessions(Json::parse(c.snapshot)), c.sessions) << c.snapshot;
}

}  // namespace
