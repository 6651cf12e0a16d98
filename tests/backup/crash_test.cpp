// The crash harness of the restore swap: a child process runs a step of the swap and is killed
// right before its Nth durable call (or sees its Nth flush fail); then a fresh process opens the
// journal and drives the restore forward to the end, and, on a second identical run, back to the
// end. After each, exactly one complete tree is the data root and the other one lies intact beside
// it under its journal name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include "orvel/backup/restore_control.hpp"
#include "orvel/backup/sys.hpp"
#include "swap_support.hpp"

namespace orvel::backup {
namespace {

using testing::binding_for;
using testing::kOperation;
using testing::SwapSite;

constexpr int kErrorBase = 10;
constexpr const char* kNewInPlace = "new - old -";
constexpr const char* kOldInPlace = "old - - new";

int exit_code(const Result<void>& r) {
    return r ? 0 : kErrorBase + static_cast<int>(r.error());
}

// What the child runs: a swap step on a control of its own.
enum class Step { Apply, Rollback };

int run_step(const SwapSite& site, Step step) {
    auto control = site.open();
    if (!control) return kErrorBase + static_cast<int>(control.error());
    const Binding binding = binding_for();
    auto r = step == Step::Apply ? (*control)->apply(binding, Cancellation{})
                                 : (*control)->rollback(binding);
    if (!r) return exit_code(r);
    return exit_code((*control)->finish_after_resume_reconcile(binding));
}

struct ChildEnd {
    bool killed = false;
    int code = -1;
};

ChildEnd in_child(const std::function<int()>& body, const sys::Fault& fault) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        sys::arm(fault);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {};
    if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The durable calls a clean run of `step` makes, counted in a child.
std::uint64_t calls_of(Step step, std::uint32_t kinds,
                       const std::function<void(SwapSite&)>& prepare) {
    SwapSite site;
    prepare(site);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        sys::arm(testing::counting(kinds));
        const int code = run_step(site, step);
        const std::uint64_t n = code == 0 ? sys::counted() : 0;
        (void)!::write(pipe_fds[1], &n, sizeof n);
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    std::uint64_t n = 0;
    (void)!::read(pipe_fds[0], &n, sizeof n);
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return n;
}

void begin_restore(SwapSite& site) {
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
}

void begin_and_apply(SwapSite& site) {
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
}

// The recovery a fresh process makes: forward (apply) or back (rollback), then the completion.
enum class Recovery { Forward, Back };

void recover_and_check(const SwapSite& site, Recovery recovery, const std::string& where) {
    // Straight after the crash: a readable journal and one of the arrangements, no tree touched.
    auto control = site.open();
    ASSERT_TRUE(control) << where;
    const std::string layout = site.layout();
    EXPECT_EQ(layout.find('?'), std::string::npos) << where << ": a tree was damaged: " << layout;
    auto pending = (*control)->pending();
    ASSERT_TRUE(pending) << where << ": " << error_text(pending.error());

    if (!pending->has_value()) {
        // The crash came after the completion record was written: nothing is left to drive.
        EXPECT_EQ((*control)->completed(kOperation, binding_for()), true) << where;
        EXPECT_TRUE(layout == kNewInPlace || layout == kOldInPlace) << where << ": " << layout;
        return;
    }
    const Arrangement found = (*pending)->arrangement;
    const Binding binding = binding_for();
    if (recovery == Recovery::Forward) {
        const auto r = (*control)->apply(binding, Cancellation{});
        if (found == Arrangement::BothAside || found == Arrangement::OldInPlace) {
            // A rollback was under way: forward is refused and nothing moves.
            ASSERT_FALSE(r) << where;
            EXPECT_EQ(r.error(), Error::StateConflict) << where;
            EXPECT_EQ(site.layout(), layout) << where;
            ASSERT_TRUE((*control)->rollback(binding)) << where;
            ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding)) << where;
            EXPECT_EQ(site.layout(), kOldInPlace) << where;
            return;
        }
        ASSERT_TRUE(r) << where << ": " << error_text(r.error());
        ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding)) << where;
        EXPECT_EQ(site.layout(), kNewInPlace) << where;
    } else {
        const auto r = (*control)->rollback(binding);
        ASSERT_TRUE(r) << where << ": " << error_text(r.error());
        ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding)) << where;
        EXPECT_EQ(site.layout(), kOldInPlace) << where;
    }
    EXPECT_EQ((*control)->completed(kOperation, binding), true) << where;
    auto after = (*control)->pending();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value()) << where;
}

struct Scenario {
    const char* name;
    Step step;
    std::function<void(SwapSite&)> prepare;
};

const Scenario kScenarios[] = {
    {"apply from a fresh journal", Step::Apply, begin_restore},
    {"rollback before anything moved", Step::Rollback, begin_restore},
    {"rollback of an applied restore", Step::Rollback, begin_and_apply},
};

// Durable calls by default; ORVEL_CRASH_EVERY_CALL=1 kills before every call of the seam instead
// (about fourteen times as many points, some ten seconds).
std::uint32_t kill_kinds() {
    const char* every = std::getenv("ORVEL_CRASH_EVERY_CALL");
    return every != nullptr && std::string_view(every) == "1" ? sys::kAllCalls : sys::kDurableCalls;
}

// One scenario per test, so that ctest runs them side by side.
class CrashHarness : public ::testing::TestWithParam<std::size_t> {
protected:
    const Scenario& scenario() const { return kScenarios[GetParam()]; }
};

TEST_P(CrashHarness, AKillBeforeAnyDurableStepLeavesOneCompleteTreeBothWays) {
    const std::uint32_t kinds = kill_kinds();
    const std::uint64_t steps = calls_of(scenario().step, kinds, scenario().prepare);
    ASSERT_GT(steps, 5u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        for (const Recovery recovery : {Recovery::Forward, Recovery::Back}) {
            SwapSite site;
            scenario().prepare(site);
            const ChildEnd end = in_child([&] { return run_step(site, scenario().step); },
                                          testing::killing(kinds, n));
            const std::string where =
                std::string(scenario().name) + ", killed before call " + std::to_string(n) +
                (recovery == Recovery::Forward ? ", driven forward" : ", rolled back");
            ASSERT_TRUE(end.killed) << where;
            recover_and_check(site, recovery, where);
            if (HasFatalFailure()) return;
        }
    }
    std::cout << "[crash] " << scenario().name << ": " << steps << " kill points\n";
    RecordProperty("kill_points", std::to_string(steps));
}

TEST_P(CrashHarness, AFailedFlushFailsTheStepAndLeavesOneCompleteTreeBothWays) {
    const std::uint64_t flushes = calls_of(scenario().step, sys::Sync, scenario().prepare);
    ASSERT_GT(flushes, 3u);
    for (std::uint64_t n = 1; n <= flushes; ++n) {
        for (const Recovery recovery : {Recovery::Forward, Recovery::Back}) {
            SwapSite site;
            scenario().prepare(site);
            const ChildEnd end = in_child([&] { return run_step(site, scenario().step); },
                                          testing::failing(sys::Sync, n, EIO));
            const std::string where =
                std::string(scenario().name) + ", flush " + std::to_string(n) + " failed" +
                (recovery == Recovery::Forward ? ", driven forward" : ", rolled back");
            ASSERT_FALSE(end.killed) << where;
            ASSERT_EQ(end.code, kErrorBase + static_cast<int>(Error::Io))
                << where << ": a failed flush must fail the step";
            recover_and_check(site, recovery, where);
            if (HasFatalFailure()) return;
        }
    }
    std::cout << "[crash] " << scenario().name << ": " << flushes << " flush failures\n";
    RecordProperty("flush_failure_points", std::to_string(flushes));
}

std::string scenario_name(const ::testing::TestParamInfo<std::size_t>& info) {
    static constexpr const char* kNames[] = {"Apply", "RollbackBeforeMoving", "RollbackAfterApply"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Swap, CrashHarness,
                         ::testing::Range<std::size_t>(0, std::size(kScenarios)), scenario_name);

}  // namespace
}  // namespace orvel::backup
