// The fault seam: which calls count, which one fails, and named steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "orvel/platform/sys.hpp"

namespace {

namespace sys = orvel::platform::sys;

// With nth at 2, the plain fault fails the second of three calls alone, while the sticky one fails
// the second and the third.
TEST(FaultSeam, FailsTheNthMatchingCallOnlyOrFromThereOnWhenSticky) {
    struct Case {
        bool sticky;
        std::vector<bool> fails;
    };
    for (const Case& c : {Case{false, {false, true, false}}, Case{true, {false, true, true}}}) {
        SCOPED_TRACE(c.sticky);
        sys::ArmedFault fault({.calls = sys::Stat, .nth = 2, .error = EROFS, .sticky = c.sticky});
        for (bool fails : c.fails) {
            struct stat st {};
            // Cleared before the call, so an EROFS found afterwards can only come from this round.
            errno = 0;
            const int r = sys::fstat(STDIN_FILENO, &st);
            EXPECT_EQ(r != 0, fails);
            if (fails) {
                EXPECT_EQ(errno, EROFS);
            }
            (void)sys::lseek(STDIN_FILENO, 0, SEEK_CUR);  // another kind: never counts
        }
        // Counting goes on after the fault has fired, so all three fstat calls are in the total
        // and the three lseek calls are not.
        EXPECT_EQ(sys::counted(), 3u);
    }
}

TEST(FaultSeam, CountsOnlyCallsWhoseSubjectTheFilterAccepts) {
    std::vector<std::string> seen;
    // The filter is asked about each Stat or Step call, but only accepted ones advance the count.
    // The fourth subject is therefore the first match and fails with nth at 1.
    sys::ArmedFault fault(
        {.calls = sys::Stat | sys::Step, .nth = 1, .when = [&](std::string_view subject) {
             seen.emplace_back(subject);
             return subject == "chosen";
         }});
    // A call relative to a directory is seen as the whole path.
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    (void)sys::fstatat(root, "other", &st, 0);
    (void)sys::fstat(root, &st);
    ::close(root);
    EXPECT_FALSE(sys::fail_step("unrelated"));
    EXPECT_TRUE(sys::fail_step("chosen"));
    EXPECT_EQ(seen, (std::vector<std::string>{"/other", "/", "unrelated", "chosen"}));
}

TEST(FaultSeam, DisarmsWhenTheArmedFaultEnds) {
    {
        // A sticky fault would go on failing, so the passing step after the block proves the
        // disarming.
        sys::ArmedFault fault({.calls = sys::Step, .nth = 1, .sticky = true});
        EXPECT_TRUE(sys::fail_step("any"));
    }
    EXPECT_FALSE(sys::fail_step("any"));
    EXPECT_EQ(sys::counted(), 0u);
}

}  // namespace
