#pragma once
// What a test needs from the machine. A test whose prerequisite is missing skips on a developer's
// machine, naming it; under CI (the CI variable set, as CI systems do) it fails instead, so a green
// run means every test ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel_test {

inline bool in_ci() {
    const char* value = std::getenv("CI");
    if (value == nullptr) return false;
    const std::string_view v(value);
    return !v.empty() && v != "0" && v != "false";
}

inline bool have_program(const std::string& name) {
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// The stand-in local service runs here: node on PATH and the stand-in's packages installed.
inline bool standin_runs(const std::filesystem::path& standin_dir) {
    return std::filesystem::exists(standin_dir / "node_modules" / "ws") && have_program("node");
}

inline constexpr const char* kStandinNeeds =
    "node and the stand-in's packages (npm ci in tools/standin-service)";

inline ::testing::TestPartResult::Type missing_prerequisite_result() {
    return in_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace orvel_test

// ORVEL_NEED(condition) << "what is missing";
// Like GTEST_SKIP, it returns from the calling function (which must return void) when unmet.
#define ORVEL_NEED(condition)                                                                     \
    switch (0)                                                                                    \
    case 0:                                                                                       \
    default:                                                                                      \
        if (condition) {                                                                          \
        } else                                                                                    \
            return ::testing::internal::AssertHelper(::orvel_test::missing_prerequisite_result(), \
                                                     __FILE__, __LINE__, "") =                    \
                       ::testing::Message() << "missing prerequisite: "
