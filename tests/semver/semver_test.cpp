/*
 * Checks that semantic version text is parsed strictly, printed back unchanged and ordered
 * correctly. Parsed values are compared in two ways: the ordinary operators also look at the build
 * part, while compare_precedence leaves it out.
 */
#include "orvel/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Semver, ParsesFullForm) {
    auto v = semver::parse("1.20.300-rc.1+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 300u);
    EXPECT_EQ(v->pre_release, "rc.1");
    EXPECT_EQ(v->build, "build.007");
    EXPECT_EQ(v->to_string(), "1.20.300-rc.1+build.007");
}

TEST(Semver, RefusesMalformedText) {
    // Among the refused are leading zeros in numbers, empty identifiers and 18446744073709551616,
    // which is one more than 64 bits can hold.
    for (const char* text :
         {"",          "1",         "1.2",    "1.2.3.4",  "01.2.3",     "1.02.3",
          "1.2.03",    "1.2.3-",    "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
          "1.2.3-a_b", " 1.2.3",    "1.2.3 ", "v1.2.3",   "1.2.-3",     "18446744073709551616.0.0",
          "1.2.3-rc+", "1.2.3+b+c", "a.b.c"}) {
        EXPECT_FALSE(semver::parse(text)) << text;
    }
    EXPECT_TRUE(semver::parse("18446744073709551615.0.0"));
    // The identifier 0a may start with a zero because it is not purely numeric, and build
    // identifiers such as 001 may do so anyway.
    EXPECT_TRUE(semver::parse("1.2.3-0a.x-y+001"));
    EXPECT_TRUE(semver::parse("1.2.3----RC-SNAPSHOT.12.9.1--.12+788"));
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
    // Ascending, each strictly above the one before.
    const std::vector<std::string> ascending = {
        "0.6.0-alpha",   "0.6.0-alpha.1",  "0.6.0-alpha.beta",
        "0.6.0-beta",    "0.6.0-beta.2",   "0.6.0-beta.11",
        "0.6.0-rc.1",    "0.6.0",          "0.6.0+build.1",
        "0.6.0+build.2", "0.6.0+build.10", "0.6.0+build.a",
        "0.6.1",         "0.10.0",         "1.0.0",
        "2.0.0",         "10.0.0"};
    // Comparing neighbours is enough for a sorted list. The pair beta.2 and beta.11 fails if
    // numeric identifiers are compared as text.
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        auto lower = semver::parse(ascending[i - 1]);
        auto higher = semver::parse(ascending[i]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher) << ascending[i - 1] << " < " << ascending[i];
        EXPECT_GT(*higher, *lower);
    }
}

TEST(Semver, PrecedenceIgnoresBuildMetadata) {
    auto a = *semver::parse("1.0.0+x");
    auto b = *semver::parse("1.0.0+y");
    EXPECT_EQ(semver::compare_precedence(a, b), std::strong_ordering::equal);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, *semver::parse("1.0.0+x"));
}

}  // namespace
