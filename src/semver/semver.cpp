/*
 * Parsing cuts the text from the right, build first and then pre-release, checks those identifier
 * lists, and reads the three numbers last. Comparison goes the other way, from the numbers to the
 * pre-release to the build. Both directions rely on split_dots, and all_digits decides in both
 * whether an identifier is numeric. Equality is defined through the ordering, so the two cannot
 * disagree.
 */
#include "orvel/semver/semver.hpp"

#include <charconv>
#include <vector>

namespace semver {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    // The empty string is not a number, so callers need no separate check for it.
    return !s.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes and "01" does not; a sign or a space already fails all_digits.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports a value above 64 bits as an error instead of wrapping:
    // 18446744073709551615 is accepted and 18446744073709551616 is refused.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Yields one part more than there are dots, empty parts included: "a..b" gives "a", "", "b", and
// an empty string gives one empty part. The parts are views, so the text must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (auto part : split_dots(s)) {
        // This also refuses a bare "1.0.0-" or "1.0.0+", whose empty tail splits into one empty
        // part.
        if (part.empty()) return false;
        for (char c : part)
            if (!is_ident_char(c)) return false;
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

// Identifier lists: numeric identifiers compare by value and sort below alphanumeric ones,
// alphanumeric ones compare by their ASCII bytes, and a shorter list that is a prefix sorts first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto pa = split_dots(a);
    const auto pb = split_dots(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]);
        const bool nb = all_digits(pb[i]);
        if (na && nb) {
            // Values compare by length first once leading zeros are stripped (build metadata may
            // carry them), which also avoids any overflow.
            auto strip = [](std::string_view v) {
                while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
                return v;
            };
            const auto sa = strip(pa[i]);
            const auto sb = strip(pb[i]);
            // With leading zeros gone, more digits means a larger value: "007" against "10"
            // becomes "7" against "10", and length 1 sorts below length 2.
            if (auto c = sa.size() <=> sb.size(); c != 0) return c;
            if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
            // Equal values written differently are still told apart, the shorter spelling first,
            // so "1" sorts before "01".
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
            return c;
        }
    }
    return pa.size() <=> pb.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Version> parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    // The build is cut off before any "-" is looked for, because it may contain hyphens itself:
    // "1.0.0+a-b" has the build "a-b" and no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(v.build, false)) return std::nullopt;
    }
    // The first hyphen ends the numbers, so later ones stay in the pre-release: "1.0.0-x-y" gives
    // "x-y".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3) return std::nullopt;
    const auto major = parse_number(numbers[0]);
    const auto minor = parse_number(numbers[1]);
    const auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Emptiness is settled before the lists are compared, since an empty string would split into
    // one empty identifier and sort below a real pre-release, the reverse of the rule.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (a.pre_release.empty()) return std::strong_ordering::equal;
    return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.build.empty()) return std::strong_ordering::equal;
    return compare_identifiers(a.build, b.build);
}

bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == 0;
}

}  // namespace semver
