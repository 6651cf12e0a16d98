#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their total order.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // dot-separated identifiers without the leading "-"; empty for none
    std::string build;        // dot-separated identifiers without the leading "+"; empty for none

    std::string to_string() const;
};

// Strict text form: no leading zeros in numbers or numeric pre-release identifiers, no empty
// identifiers, numbers within 64 bits, nothing around the version.
std::optional<Version> parse(std::string_view text);

// Precedence: numbers, then pre-release (a pre-release sorts below its release), ignoring build.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Total order: precedence, then build metadata (none sorts first), identifier by identifier.
std::strong_ordering operator<=>(const Version& a, const Version& b);
bool operator==(const Version& a, const Version& b);

}  // namespace semver
