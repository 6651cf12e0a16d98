// ORVEL_TRY: a value goes on, an error leaves the function at once.
#include "orvel/common/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace {

// The value is a unique_ptr, which cannot be copied, so the macro has to move it out of the
// expected.
std::expected<std::unique_ptr<int>, std::string> made(bool ok, int value) {
    if (!ok) return std::unexpected("refused " + std::to_string(value));
    return std::make_unique<int>(value);
}

// Covers the case without a value. The trace is written on success only, so it shows how far sum()
// got.
std::expected<void, std::string> step(bool ok, std::vector<int>& trace, int n) {
    if (!ok) return std::unexpected("step " + std::to_string(n));
    trace.push_back(n);
    return {};
}

// With all three flags true, a holds 1, the step records 2 and b holds 3, so the result is 4. The
// second use stands as a plain statement because there is no value to keep.
std::expected<int, std::string> sum(bool first, bool second, bool third, std::vector<int>& trace) {
    const auto a = ORVEL_TRY(made(first, 1));
    ORVEL_TRY(step(second, trace, 2));
    const auto b = ORVEL_TRY(made(third, 3));
    return *a + *b;
}

TEST(Try, YieldsTheValueOrReturnsTheFirstErrorWithoutGoingOn) {
    struct Case {
        bool first, second, third;
        std::expected<int, std::string> result;
        std::vector<int> trace;
    };
    // When the third call fails the trace still holds 2, since the step before it had already run;
    // the earlier failures leave it empty.
    const std::vector<Case> cases = {
        {true, true, true, 4, {2}},
        {false, true, true, std::unexpected("refused 1"), {}},
        {true, false, true, std::unexpected("step 2"), {}},
        {true, true, false, std::unexpected("refused 3"), {2}},
    };
    for (const auto& c : cases) {
        std::vector<int> trace;
        EXPECT_EQ(sum(c.first, c.second, c.third, trace), c.result);
        EXPECT_EQ(trace, c.trace);
    }
}

}  // namespace
