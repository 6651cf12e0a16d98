// The crash harness of the restore swap: a child process runs a step of the swap and is killed
// right before its Nth durable call (or sees its Nth flush fail), or loses power there: what it
// wrote and renamed but had not yet flushed is then taken back, as the disk would have lost it.
// A fresh process opens the journal and drives the restore forward to the end, and, on a second
// identical run, back to the end; it may itself lose power on the way and be followed by another.
// After each, exactly one complete tree is the data root and the other one lies intact beside it
// under its journal name.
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

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_UNDER_ASAN 1
#endif
#endif
#ifndef ORVEL_UNDER_ASAN
#define ORVEL_UNDER_ASAN 0
#endif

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

constexpr const char* kNothingMoved = "old new - -";

// What the child runs: a swap step on a control of its own. BeginApply starts where nothing
// exists yet: the control folder, its lock and the journal are made by the step itself.
enum class Step { Apply, Rollback, BeginApply, Begin };

int run_step(const SwapSite& site, Step step) {
    auto control = site.open();
    if (!control) return kErrorBase + static_cast<int>(control.error());
    const Binding binding = binding_for();
    if (step == Step::BeginApply || step == Step::Begin) {
        if (auto r = (*control)->begin(kOperation, binding); !r) return exit_code(r);
        if (step == Step::Begin) return 0;
    }
    auto r = step == Step::Rollback ? (*control)->rollback(binding)
                                    : (*control)->apply(binding, Cancellation{});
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

// The old tree moved aside, the new one not yet in place: an apply that stopped half-way.
void begin_and_move_old_aside(SwapSite& site) {
    begin_restore(site);
    // The third rename of an apply is the journal's record after the old tree's move.
    const pid_t pid = ::fork();
    if (pid == 0) {
        sys::arm(testing::killing(sys::Rename, 3));
        auto control = site.open();
        if (control) (void)(*control)->apply(binding_for(), Cancellation{});
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(site.layout(), "- new old -");
}

void begin_and_apply(SwapSite& site) {
    auto control = site.open();
    ASSERT_TRUE(control);
    ASSERT_TRUE((*control)->begin(kOperation, binding_for()));
    ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{}));
}

// The recovery a fresh process makes: forward (apply) or back (rollback), then the completion.
enum class Recovery { Forward, Back };

// A power cut before the apply flushed the staged tree may take the unflushed part of it: then
// only that tree is lost, the data root still holds the old one and a rollback ends the restore.
constexpr const char* kStagedLost = "old ? - -";
constexpr const char* kStagedLostAndKept = "old - - ?";
// Lost before the journal named it: the tree's very name is gone.
constexpr const char* kStagedGone = "old - - -";

void recover_and_check(const SwapSite& site, Recovery recovery, const std::string& where) {
    // Straight after the crash: a readable journal and one of the arrangements, no tree touched.
    auto control = site.open();
    ASSERT_TRUE(control) << where << ": " << error_text(control.error());
    const std::string layout = site.layout();
    if (layout == kStagedLost || layout == kStagedLostAndKept) {
        // Forward the new tree must be prepared again; a rollback under way is finished.
        if (recovery == Recovery::Forward && layout == kStagedLost) return;
        auto begun = (*control)->pending();
        ASSERT_TRUE(begun) << where;
        if (!begun->has_value()) return;  // lost before the restore began: nothing to take back
        ASSERT_TRUE((*control)->rollback(binding_for())) << where;
        ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding_for())) << where;
        EXPECT_EQ(site.layout(), kStagedLostAndKept) << where;
        return;
    }
    EXPECT_EQ(layout.find('?'), std::string::npos) << where << ": a tree was damaged: " << layout;
    auto pending = (*control)->pending();
    ASSERT_TRUE(pending) << where << ": " << error_text(pending.error());

    if (!pending->has_value()) {
        auto completed = (*control)->completed(kOperation, binding_for());
        ASSERT_TRUE(completed) << where;
        if (!*completed) {
            // The crash came before the journal's first record: nothing happened, and the restore
            // can start again from the beginning (once prepared again, if its tree was lost).
            if (layout == kStagedGone) return;
            EXPECT_EQ(layout, kNothingMoved) << where;
            if (recovery == Recovery::Back) return;
            ASSERT_TRUE((*control)->begin(kOperation, binding_for())) << where;
            ASSERT_TRUE((*control)->apply(binding_for(), Cancellation{})) << where;
            ASSERT_TRUE((*control)->finish_after_resume_reconcile(binding_for())) << where;
            EXPECT_EQ(site.layout(), kNewInPlace) << where;
            return;
        }
        // The crash came after the completion record was written: nothing is left to drive.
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

void nothing(SwapSite&) {}

// The control folder and its lock exist from an earlier start; only the restore is new.
void control_in_place(SwapSite& site) {
    ASSERT_TRUE(site.open());
}

const Scenario kScenarios[] = {
    {"apply from a fresh journal", Step::Apply, begin_restore},
    {"rollback before anything moved", Step::Rollback, begin_restore},
    {"rollback of an applied restore", Step::Rollback, begin_and_apply},
    {"begin and apply from nothing", Step::BeginApply, nothing},
    {"rollback with the old tree aside", Step::Rollback, begin_and_move_old_aside},
    {"begin from nothing", Step::Begin, nothing},
    {"begin and apply after an earlier start", Step::BeginApply, control_in_place},
};

// In a power cut the staged tree counts as just written by the worker: its name until a flush of
// the parent (begin makes one), its files and folders until the apply's walk flushes them.
void assume_fresh_staged_tree(const SwapSite& site, Step step) {
    if (step == Step::Begin || step == Step::BeginApply) {
        sys::assume_unflushed(site.staged.c_str());
    } else if (site.layout() == kNothingMoved) {
        sys::assume_unflushed(site.staged.c_str(), false);
    }
}

sys::Fault power_cut(std::uint32_t kinds, std::uint64_t nth) {
    sys::Fault fault = testing::killing(kinds, nth);
    fault.power_cut = true;
    return fault;
}

// A fresh process's recovery, in a child that loses power before its Nth durable call.
int recover_in_child(const SwapSite& site, Recovery recovery) {
    auto control = site.open();
    if (!control) return kErrorBase + static_cast<int>(control.error());
    auto pending = (*control)->pending();
    if (!pending) return kErrorBase + static_cast<int>(pending.error());
    if (!pending->has_value()) return 0;
    const Binding binding = binding_for();
    auto r = recovery == Recovery::Forward ? (*control)->apply(binding, Cancellation{})
                                           : (*control)->rollback(binding);
    if (!r && r.error() == Error::StateConflict && recovery == Recovery::Forward)
        r = (*control)->rollback(binding);
    if (!r) return exit_code(r);
    return exit_code((*control)->finish_after_resume_reconcile(binding));
}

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

TEST_P(CrashHarness, APowerCutBeforeAnyDurableStepLeavesOneCompleteTreeBothWays) {
    const std::uint32_t kinds = kill_kinds();
    const std::uint64_t steps = calls_of(scenario().step, kinds, scenario().prepare);
    ASSERT_GT(steps, 5u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        for (const Recovery recovery : {Recovery::Forward, Recovery::Back}) {
            SwapSite site;
            scenario().prepare(site);
            const ChildEnd end = in_child(
                [&] {
                    assume_fresh_staged_tree(site, scenario().step);
                    return run_step(site, scenario().step);
                },
                power_cut(kinds, n));
            const std::string where =
                std::string(scenario().name) + ", power lost before call " + std::to_string(n) +
                (recovery == Recovery::Forward ? ", driven forward" : ", rolled back");
            ASSERT_TRUE(end.killed) << where;
            recover_and_check(site, recovery, where);
            if (HasFatalFailure()) return;
        }
    }
    // And once the step has said it is done: what it reported must survive the power cut.
    for (const Recovery recovery : {Recovery::Forward, Recovery::Back}) {
        SwapSite site;
        scenario().prepare(site);
        const ChildEnd end = in_child(
            [&] {
                assume_fresh_staged_tree(site, scenario().step);
                const int code = run_step(site, scenario().step);
                if (code == 0) sys::cut_power_now();
                return code;
            },
            power_cut(kinds, 0));
        const std::string where = std::string(scenario().name) + ", power lost after the step";
        ASSERT_TRUE(end.killed) << where << ": the step failed with " << end.code;
        {
            auto control = site.open();
            ASSERT_TRUE(control) << where << ": " << error_text(control.error());
            auto pending = (*control)->pending();
            ASSERT_TRUE(pending) << where;
            if (scenario().step == Step::Begin) {
                ASSERT_TRUE(pending->has_value()) << where << ": the begun restore was lost";
            } else {
                EXPECT_FALSE(pending->has_value()) << where << ": the finished restore is pending";
                EXPECT_EQ((*control)->completed(kOperation, binding_for()), true) << where;
            }
        }
        recover_and_check(site, recovery, where);
        if (HasFatalFailure()) return;
    }
    std::cout << "[crash] " << scenario().name << ": " << steps + 1 << " power-cut points\n";
    RecordProperty("power_cut_points", std::to_string(steps + 1));
}

// The recovery itself loses power at each of its durable steps; the next one still ends well.
TEST_P(CrashHarness, APowerCutDuringRecoveryIsRecoveredByTheNextStart) {
#if ORVEL_UNDER_ASAN
    // Some five thousand pairs of runs: minutes under the sanitizers, seconds in the plain build,
    // which runs the same code.
    GTEST_SKIP() << "the plain build runs every pair";
#endif
    const std::uint64_t steps = calls_of(scenario().step, sys::kDurableCalls, scenario().prepare);
    std::uint64_t pairs = 0;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        for (const Recovery recovery : {Recovery::Forward, Recovery::Back}) {
            for (std::uint64_t m = 1;; ++m) {
                SwapSite site;
                scenario().prepare(site);
                const ChildEnd first = in_child(
                    [&] {
                        assume_fresh_staged_tree(site, scenario().step);
                        return run_step(site, scenario().step);
                    },
                    power_cut(sys::kDurableCalls, n));
                const std::string where =
                    std::string(scenario().name) + ", power lost before call " + std::to_string(n) +
                    ", then before call " + std::to_string(m) +
                    (recovery == Recovery::Forward ? " of the forward recovery"
                                                   : " of the rollback");
                ASSERT_TRUE(first.killed) << where;
                if (recovery == Recovery::Forward && site.layout() == kStagedLost) break;
                const ChildEnd second = in_child([&] { return recover_in_child(site, recovery); },
                                                 power_cut(sys::kDurableCalls, m));
                if (!second.killed) break;  // past its last durable call: it finished
                ++pairs;
                recover_and_check(site, recovery, where);
                if (HasFatalFailure()) return;
            }
        }
    }
    std::cout << "[crash] " << scenario().name << ": " << pairs << " double power-cut points\n";
    RecordProperty("double_power_cut_points", std::to_string(pairs));
}

TEST_P(CrashHarness, AFailedFlushFailsTheStepAndLeavesOneCompleteTreeBothWays) {
    const std::uint64_t flushes = calls_of(scenario().step, sys::Sync, scenario().prepare);
    ASSERT_GE(flushes, 3u);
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
    static constexpr const char* kNames[] = {"Apply",
                                             "RollbackBeforeMoving",
                                             "RollbackAfterApply",
                                             "BeginAndApply",
                                             "RollbackWithOldAside",
                                             "Begin",
                                             "BeginAndApplyAfterAStart"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Swap, CrashHarness,
                         ::testing::Range<std::size_t>(0, std::size(kScenarios)), scenario_name);

}  // namespace
}  // namespace orvel::backup
