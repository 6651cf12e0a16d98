/*
 * Decides whether a companion's interests JSON is acceptable. validate_interests hands the bytes
 * to check_interests, which walks down from domains to topics, seeds and conversation starters,
 * stopping at the first failure. One FileState travels through the whole walk and collects keys
 * and starters, so repeats in distant branches are caught and the totals can be judged at the end.
 * Objects have their member names checked before their members are read.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "internal.hpp"

namespace companion_package {
namespace {

using json_rules::has_exactly;
using json_rules::Json;
using json_rules::number_of;
using json_rules::string_of;
using json_rules::strings_of;
using json_rules::unsigned_of;

// 262,144 bytes; a file of exactly this size still passes.
constexpr std::uint64_t interests_limit = 0x40000;

// Plain ASCII comparison: the result does not depend on the locale, and bytes of multi-byte
// characters are simply refused.
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool lower(char c) {
    return c >= 'a' && c <= 'z';
}

// The version must begin with the companion's own id and a hyphen: for the id "mira", "mira-2"
// passes while "mira" and "luna-2" fail. Upper-case letters are refused.
bool valid_content_version(std::string_view v, std::string_view companion_id) {
    if (v.empty() || v.size() > 128) return false;
    if (!lower(v.front()) && !digit(v.front())) return false;
    if (!std::all_of(v.begin(), v.end(), [](char c) {
            return lower(c) || digit(c) || c == '.' || c == '_' || c == '-';
        }))
        return false;
    return v.starts_with(std::string(companion_id) + "-");
}

bool valid_stance_ref(std::string_view s) {
    constexpr std::string_view prefix = "persona:";
    // Nine is the eight characters of the prefix plus at least one more, which also makes the
    // index into s below valid.
    if (s.size() < 9 || s.size() > 128 || !s.starts_with(prefix)) return false;
    auto alnum = [](char c) { return lower(c) || digit(c) || (c >= 'A' && c <= 'Z'); };
    if (!alnum(s[prefix.size()])) return false;
    return std::all_of(s.begin() + prefix.size(), s.end(), [&](char c) {
        return alnum(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
    });
}

// A set drops repeats, so the sizes agree only when there were none; two equal items give 1
// against 2. An empty list counts as distinct.
template <typename T>
bool pairwise_distinct(const std::vector<T>& items) {
    std::set<T> seen(items.begin(), items.end());
    return seen.size() == items.size();
}

// Shared by the whole file. Each kind of key has its own set, so a domain and a topic may use the
// same key, but two topics may not, even under different domains.
struct FileState {
    std::set<std::string> domain_keys, topic_keys, seed_keys, german, english;
};

// German and English must offer the same number of starters, one or two each.
bool check_starters(const Json& starters, FileState& state) {
    if (!has_exactly(starters, {"de", "en"})) return false;
    const auto de = strings_of(starters["de"]);
    const auto en = strings_of(starters["en"]);
    if (!de || !en || de->size() != en->size() || de->empty() || de->size() > 2) return false;
    for (const auto* list : {&*de, &*en})
        for (const auto& s : *list)
            if (!valid_conversation_starter(s)) return false;
    // Repeats are judged on the normalized form and against the whole file, so two spellings that
    // normalize alike collide. The languages have separate sets, so the same text may stand once
    // in each.
    for (const auto& s : *de)
        if (!state.german.insert(normalized_starter(s)).second) return false;
    for (const auto& s : *en)
        if (!state.english.insert(normalized_starter(s)).second) return false;
    return true;
}

bool check_seed(const Json& seed, std::set<std::string>& topic_seed_keys, FileState& state) {
    static const std::set<std::string_view> tones = {
        "warm", "neutral", "curious", "playful", "practical", "challenging", "contemplative"};
    if (!has_exactly(seed, {"key", "angle", "tone_tags", "relationship_mode", "sensitivity"},
                     {"conversation_starters"}))
        return false;
    const auto key = string_of(seed["key"]);
    const auto angle = string_of(seed["angle"]);
    const auto tags = strings_of(seed["tone_tags"]);
    const auto mode = string_of(seed["relationship_mode"]);
    const auto sensitivity = string_of(seed["sensitivity"]);
    if (!key || !angle || !tags || !mode || !sensitivity) return false;
    // Every member is read for its type before the rules, so a wrong type anywhere refuses.
    const Json* starters = nullptr;
    // An explicit null is treated like a missing member; anything else must be an object.
    if (seed.contains("conversation_starters") && !seed["conversation_starters"].is_null()) {
        starters = &seed["conversation_starters"];
        if (!starters->is_object()) return false;
    }
    if (!valid_interest_key(*key) || !valid_interest_text(*angle, 360)) return false;
    if (tags->empty() || tags->size() > 3 || !pairwise_distinct(*tags)) return false;
    for (const auto& t : *tags)
        if (!tones.contains(t)) return false;
    if (*mode != "independent" && *mode != "user_linked" && *mode != "shared") return false;
    if (*sensitivity != "normal") return false;
    // insert reports false for a key already present, so this both tests and records it. The set
    // in state extends the rule beyond this topic to the whole file.
    if (!topic_seed_keys.insert(*key).second || !state.seed_keys.insert(*key).second) return false;
    if (starters) {
        // Starters are allowed only on an "independent" seed; a "shared" one with a starters
        // object is refused even if the texts are valid.
        if (*mode != "independent") return false;
        if (!check_starters(*starters, state)) return false;
    }
    return true;
}

bool check_topic(const Json& topic, std::set<std::string>& domain_topic_keys, FileState& state) {
    if (!has_exactly(topic, {"key", "topic", "seeds"})) return false;
    const auto key = string_of(topic["key"]);
    const auto text = string_of(topic["topic"]);
    const auto& seeds = topic["seeds"];
    if (!key || !text || !seeds.is_array()) return false;
    if (!valid_interest_key(*key) || !valid_interest_text(*text, 180)) return false;
    if (seeds.empty() || seeds.size() > 8) return false;
    if (!domain_topic_keys.insert(*key).second || !state.topic_keys.insert(*key).second)
        return false;
    // Starts empty for each topic, while state carries on from one topic to the next.
    std::set<std::string> seed_keys;
    for (const auto& seed : seeds)
        if (!check_seed(seed, seed_keys, state)) return false;
    return true;
}

bool check_domain(const Json& domain, FileState& state) {
    if (!has_exactly(domain, {"key", "affinity", "topic_cores"}, {"stance_refs"})) return false;
    const auto key = string_of(domain["key"]);
    const auto affinity = number_of(domain["affinity"]);
    const auto& topics = domain["topic_cores"];
    // Stays empty when stance_refs is absent, and an empty list passes the checks on count,
    // repeats and form below.
    std::vector<std::string> refs;
    if (domain.contains("stance_refs")) {
        auto list = strings_of(domain["stance_refs"]);
        if (!list) return false;
        refs = std::move(*list);
    }
    if (!key || !affinity || !topics.is_array()) return false;
    if (!valid_interest_key(*key)) return false;
    // Both ends, 0 and 1, are allowed. The finite test is needed because NaN compares false with
    // both bounds and would otherwise get through.
    if (!std::isfinite(*affinity) || *affinity < 0.0 || *affinity > 1.0) return false;
    if (refs.size() > 3 || !pairwise_distinct(refs)) return false;
    for (const auto& r : refs)
        if (!valid_stance_ref(r)) return false;
    if (topics.empty() || topics.size() > 8) return false;
    if (!state.domain_keys.insert(*key).second) return false;
    std::set<std::string> topic_keys;
    for (const auto& topic : topics)
        if (!check_topic(topic, topic_keys, state)) return false;
    return true;
}

bool check_interests(std::span<const std::uint8_t> bytes, std::string_view companion_id) {
    // Checked before parsing, so an oversized file never reaches the parser.
    if (bytes.size() > interests_limit || starts_with_bom(bytes)) return false;
    const auto parsed = json_rules::parse(bytes);
    if (!parsed) return false;
    // This and the references taken further down point into parsed, which must stay alive until
    // the walk ends.
    const Json& j = *parsed;
    if (!has_exactly(j, {"schema_version", "content_version", "content_status", "approved_by",
                         "approved_at", "companion_id", "domains"}))
        return false;
    const auto schema = unsigned_of(j["schema_version"]);
    const auto content_version = string_of(j["content_version"]);
    const auto status = string_of(j["content_status"]);
    const auto approved_by = string_of(j["approved_by"]);
    const auto approved_at = string_of(j["approved_at"]);
    const auto id = string_of(j["companion_id"]);
    const auto& domains = j["domains"];
    if (!schema || !content_version || !status || !approved_by || !approved_at || !id ||
        !domains.is_array())
        return false;
    if (*schema != 1 || *id != companion_id) return false;
    if (!valid_content_version(*content_version, companion_id)) return false;
    if (*status != "approved" || *approved_by != "tovik" || !valid_date(*approved_at)) return false;
    if (domains.empty() || domains.size() > 10) return false;
    FileState state;
    for (const auto& domain : domains)
        if (!check_domain(domain, state)) return false;
    // The per-level limits alone would admit 10 * 8 * 8 = 640 seeds, so the totals are capped
    // here. Set sizes serve as exact counts because a repeated key or starter has already failed
    // the file.
    return state.seed_keys.size() <= 80 && state.german.size() <= 24 && state.english.size() <= 24;
}

}  // namespace

// One to 64 lower-case letters, digits or underscores, not starting with an underscore. The empty
// test comes first because front() needs a character.
bool valid_interest_key(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    if (!lower(text.front()) && !digit(text.front())) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return lower(c) || digit(c) || c == '_'; });
}

bool valid_interest_text(std::string_view text, std::size_t max_chars) {
    // The limit counts decoded characters, not bytes: "ü" takes two bytes but counts as one. Text
    // that does not decode is refused.
    const auto chars = decode_utf8(text);
    if (!chars || chars->size() > max_chars) return false;
    // all_of is true for an empty range, so this refuses empty text as well as blank text.
    if (std::all_of(chars->begin(), chars->end(), is_white_space)) return false;
    for (char32_t c : *chars)
        if (is_control(c) || c == U'<' || c == U'>') return false;
    return !contains_disallowed_text(text);
}

// Accepts only a real calendar day written as YYYY-MM-DD, from year 0001 on.
bool valid_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    // Must come before number, which subtracts '0' without checking and would turn other
    // characters into nonsense values.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digit(text[i])) return false;
    auto number = [&](std::size_t from, std::size_t length) {
        unsigned v = 0;
        for (std::size_t i = from; i < from + length; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2000 and 2024 are leap years and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // For "2023-02-29" the length is 28, so day 29 fails; in 2024 it is 29 and passes. The month
    // range checked above keeps the index within the table.
    const unsigned length = month == 2 && leap ? 29 : days[month - 1];
    return day <= length;
}

// Whatever rule failed, the caller sees the same InvalidContent code.
Status validate_interests(std::span<const std::uint8_t> bytes, std::string_view companion_id) {
    if (!check_interests(bytes, companion_id)) return std::unexpected(PackageError::InvalidContent);
    return {};
}

}  // namespace companion_package
