// The proven stop, the restart wait and the drained stop of a recovery, with the stand-in local
// service of tools/ as the real child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../prerequisite.hpp"
#include "fake_host.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::testing::FakeHost;
using ::testing::Contains;
using ::testing::ElementsAre;

class StopWithStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path launcher = fs::path(STANDIN_DIR) / "orvel-sidecar";
        ORVEL_NEED(orvel_test::standin_runs(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        std::string pattern = (fs::temp_directory_path() / "orvel-sidecar-stop-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "res" / "orvel-sidecar");
        fs::create_directories(root_ / "data" / "bundled-companions");
        fs::create_symlink(launcher, root_ / "res" / "orvel-sidecar" / "orvel-sidecar");
        host_->resources = root_ / "res";
        host_->dirs = {root_ / "data", root_ / "data" / "bundled-companions"};
        host_->probe.deadline = 20s;
        // The grace is short because one test sits it out in full. The restart deadline is long so
        // that a restart that fails early can be told from one that waits for the end of it.
        host_->stop.term_grace = 400ms;
        host_->stop.kill_wait = 5s;
        host_->stop.restart_deadline = 30s;
    }

    // The variable is removed first, even when SetUp stopped early, since it belongs to the
    // process and would reach the next test's child.
    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        // GoogleTest calls TearDown after a SetUp that stopped early. An empty root_ then means
        // that no folder was made and no child started.
        if (root_.empty()) return;
        orvel::kill_sidecar(host_);
        FakeHost::poll_until([&] { return exit_proven(); }, 5s);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A child gets a copy of the environment at launch, so this must be called before the start; a
    // running service does not notice a change.
    static void scenario(const std::string& switches) {
        ::setenv("ORVEL_STANDIN_SCENARIO", switches.c_str(), 1);
    }

    // Counts a host without any spawn as proven, which suits the cleanup.
    // normal_restart_exit_proven is stricter and is expected to be false in that state.
    bool exit_proven() {
        auto& s = host_->state;
        std::lock_guard a(s.last_spawned_lock);
        std::lock_guard b(s.last_exit_lock);
        return !s.last_spawned || s.last_spawned == s.last_exit;
    }
    // Takes the record and its lock as member pointers, so that the two wrappers below share one
    // way of copying a record out while its lock is held.
    std::optional<orvel::ChildRecord> last(
        std::optional<orvel::ChildRecord> orvel::SidecarState::*field,
        std::mutex orvel::SidecarState::*lock) {
        std::lock_guard held(host_->state.*lock);
        return host_->state.*field;
    }
    std::optional<orvel::ChildRecord> last_spawned() {
        return last(&orvel::SidecarState::last_spawned, &orvel::SidecarState::last_spawned_lock);
    }
    std::optional<orvel::ChildRecord> last_exit() {
        return last(&orvel::SidecarState::last_exit, &orvel::SidecarState::last_exit_lock);
    }
    // A port of 0 in this copy means that no service is published.
    orvel::SidecarHandle published() { return orvel::current_handle_snapshot(host_->state); }
    std::vector<std::string> logs() {
        auto lock = host_->lock();
        return host_->logs;
    }
    // Signal 0 delivers nothing and only checks that the process exists. An ended child still
    // exists until its parent has collected it, so false also shows that this has happened.
    static bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

    // The first generation, started and published as at application start.
    std::uint64_t start_published() {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused
        // start therefore yields 0 and the test goes on.
        auto g = orvel::spawn_sidecar(host_);
        EXPECT_TRUE(g.has_value());
        EXPECT_TRUE(FakeHost::poll_until([&] { return published().port != 0; }, 30s))
            << "the stand-in was not published";
        return g.value_or(0);
    }

    fs::path root_;
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(StopWithStandIn, StopsWithAProvenExitAndTheNextGenerationStarts) {
    EXPECT_FALSE(orvel::normal_restart_exit_proven(host_)) << "nothing spawned yet";
    const std::uint64_t g = start_published();
    const orvel::SidecarHandle before = published();
    EXPECT_FALSE(orvel::normal_restart_exit_proven(host_)) << "the service still runs";
    const auto spawned = last_spawned();
    ASSERT_TRUE(spawned.has_value());

    host_->gate_blocked = true;  // the caller owns the service
    // With the gate open the exit would count as a failure and move the counter to g + 1, while
    // the checks below need it to stay at g.
    auto stopped = orvel::stop_for_backup(host_, g);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(last_exit(), spawned) << "success means the end was observed";
    EXPECT_FALSE(alive(spawned->pid));
    EXPECT_TRUE(orvel::normal_restart_exit_proven(host_));
    // The generation stays current until the next start; nothing was reported as a failure.
    EXPECT_EQ(orvel::generation(host_), g);
    EXPECT_EQ(published(), before);
    for (const auto& line : logs()) EXPECT_FALSE(line.starts_with("[orvel]")) << line;

    // A second stop of the same generation finds the end already recorded.
    EXPECT_TRUE(orvel::stop_for_backup(host_, g).has_value());

    auto restarted = orvel::restart_after_backup(host_);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    EXPECT_EQ(*restarted, g + 1);
    const orvel::SidecarHandle after = published();
    EXPECT_NE(after.port, 0);
    EXPECT_FALSE(after.token.empty());
    // The system may hand out the same port again, so the handles are compared as a whole.
    EXPECT_NE(after, before);
}

TEST_F(StopWithStandIn, AServiceIgnoringTheTerminationSignalIsKilledAfterTheGrace) {
    scenario("ignore-sigterm");
    const std::uint64_t g = start_published();
    const auto spawned = last_spawned();
    ASSERT_TRUE(spawned.has_value());
    host_->gate_blocked = true;

    const auto started = std::chrono::steady_clock::now();
    auto stopped = orvel::stop_for_backup(host_, g);
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    // A lower bound of 400 ms shows that the kill did not come at once; that the process ended at
    // all follows from the exit record.
    EXPECT_GE(waited, host_->stop.term_grace) << "the grace was not given";
    EXPECT_EQ(last_exit(), spawned);
    EXPECT_FALSE(alive(spawned->pid));
    // Output reaches the log on its own path and may arrive after the stop has returned, so the
    // line is polled for.
    EXPECT_TRUE(FakeHost::poll_until([&] {
        auto all = logs();
        return std::find(all.begin(), all.end(), "[sidecar] [standin] ignoring SIGTERM") !=
               all.end();
    })) << "the service saw the termination signal first";
    // Its end is proven, so the next start is accepted.
    auto restarted = orvel::restart_after_backup(host_);
    EXPECT_TRUE(restarted.has_value()) << restarted.error();
}

TEST_F(StopWithStandIn, RefusesToStopAnotherGenerationOrNone) {
    // Without a child there is no exit to point to, so this stop fails. stop_recovery_child treats
    // the same situation as success.
    auto none = orvel::stop_for_backup(host_, 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "sidecar_exit_unproven");

    const std::uint64_t g = start_published();
    const auto spawned = last_spawned();
    ASSERT_TRUE(spawned.has_value());
    host_->gate_blocked = true;
    auto other = orvel::stop_for_backup(host_, g + 1);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "generation_changed");
    // Gives a signal sent by mistake time to take effect before the process is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(spawned->pid)) << "no signal was sent";
    EXPECT_TRUE(orvel::health_ok(published().port, published().token));

    // A restart while that service still runs would put two services on the same data.
    auto refused = orvel::restart_after_backup(host_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "sidecar_exit_unproven");
    // The refused restart took no number, so the running service stays the current one.
    EXPECT_EQ(orvel::generation(host_), g);
}

TEST_F(StopWithStandIn, ARestartWhoseServiceFailsItsProbeFailsAsSoonAsTheCounterMoves) {
    const std::uint64_t g = start_published();
    host_->gate_blocked = true;
    ASSERT_TRUE(orvel::stop_for_backup(host_, g).has_value());

    scenario("me-401");
    // Much shorter than the restart deadline of 30 s. A restart that notices the failure returns
    // after about a second, one that does not would run far past the limit of 15 s checked below.
    host_->probe.deadline = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto restarted = orvel::restart_after_backup(host_);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "sidecar_restart_failed");
    EXPECT_LT(waited, host_->stop.restart_deadline / 2) << "it waited for the deadline";
    // Starting from g = 1, the restart takes 2 and the failed probe moves on to 3. The restart was
    // waiting for 2, so any other number tells it that its service is lost.
    EXPECT_EQ(orvel::generation(host_), g + 2) << "the failure moved the counter past g + 1";
}

TEST_F(StopWithStandIn, TheRecoveryStopDrainsSealsAndStops) {
    // No service launched in this run: nothing to stop, nothing sent.
    EXPECT_TRUE(orvel::stop_recovery_child(host_, "op-r").has_value());

    const fs::path log = root_ / "maintenance.log";
    scenario("maintenance-writers=3,maintenance-log=" + log.string());
    const std::uint64_t g = start_published();
    const auto spawned = last_spawned();
    host_->gate_blocked = true;

    auto stopped = orvel::stop_recovery_child(host_, "op-r");
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(last_exit(), spawned);

    std::vector<std::string> operations;
    std::vector<std::string> bodies;
    std::ifstream in(log);
    // The service writes one JSON object per line, so each line is parsed by itself.
    for (std::string line; std::getline(in, line);) {
        auto entry = orvel::json::parse_strict(line);
        ASSERT_TRUE(entry.has_value()) << line;
        EXPECT_EQ((*entry)["token_ok"], true) << "the service accepted the control token";
        operations.push_back((*entry)["operation"]);
        bodies.push_back((*entry)["body"]);
    }
    // Checks the exact sequence: a seal before the drain, a repeated step or an extra request
    // would fail here.
    EXPECT_THAT(operations, ElementsAre("begin", "drain", "seal"));
    const std::string id = R"("operation_id":"op-r")";
    ASSERT_EQ(bodies.size(), 3u);
    // The body is compared as text, so the order of the keys and the absence of blanks count too.
    // With g = 1 it reads {"generation":1,"operation_id":"op-r","timeout_seconds":120}.
    EXPECT_EQ(bodies[1],
              R"({"generation":)" + std::to_string(g) + "," + id + R"(,"timeout_seconds":120})");

    // Once its end is proven there is nothing left to stop.
    EXPECT_TRUE(orvel::stop_recovery_child(host_, "op-r").has_value());
}

// A drain that answers without "drained" true never leads to the seal and the stop.
TEST_F(StopWithStandIn, TheRecoveryStopStopsNothingThatHasNotDrained) {
    scenario("maintenance-quiesce-failed=1");
    start_published();
    const auto spawned = last_spawned();
    host_->gate_blocked = true;
    auto stopped = orvel::stop_recovery_child(host_, "op-r");
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "maintenance_timeout");
    EXPECT_TRUE(alive(spawned->pid));
    // The process being alive could be a matter of timing, so the exit record is checked as well:
    // it must not name this child.
    EXPECT_NE(last_exit(), spawned);
}

// The end of the last service is proven, but a new start is already under way: a normal restart
// must not take it for a stopped service.
TEST_F(StopWithStandIn, AStartUnderWayIsNoProvenExit) {
    const std::uint64_t g = start_published();
    host_->gate_blocked = true;
    ASSERT_TRUE(orvel::stop_for_backup(host_, g).has_value());
    ASSERT_TRUE(orvel::normal_restart_exit_proven(host_));

    host_->defer_tasks = true;  // the new generation's start waits here
    ASSERT_TRUE(orvel::spawn_sidecar(host_).has_value());
    // The new child has not been launched, so the spawn and exit records still match the old
    // service. Comparing them would wrongly give true; the start under way has to be considered
    // too.
    EXPECT_FALSE(orvel::normal_restart_exit_proven(host_));
    host_->defer_tasks = false;
    host_->run_deferred();
    EXPECT_TRUE(FakeHost::poll_until([&] { return published().port != 0; }, 30s));
    EXPECT_FALSE(orvel::normal_restart_exit_proven(host_)) << "the new service runs";
}

TEST_F(StopWithStandIn, TheRecoveryStopPassesOnTheServicesRefusal) {
    scenario("maintenance-refuse=restore_in_progress");
    start_published();
    const auto spawned = last_spawned();
    host_->gate_blocked = true;
    auto stopped = orvel::stop_recovery_child(host_, "op-r");
    ASSERT_FALSE(stopped.has_value());
    // The service's own code comes back unchanged, so the caller can tell a refusal from a drain
    // that did not finish.
    EXPECT_EQ(stopped.error(), "restore_in_progress");
    // A refused request must end the sequence before the signal, so the service keeps running.
    EXPECT_TRUE(alive(spawned->pid));
}

}  // namespace
