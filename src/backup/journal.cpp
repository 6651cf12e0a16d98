// The journal's JSON form: a record with fixed keys in a fixed order, sealed by the SHA-256 of its
// compact text. Read strictly: a key too many, too few or twice makes it unreadable.
#include <initializer_list>

#include "internal.hpp"
#include "orvel/backup/restore_control.hpp"
#include "orvel/common/strict_json.hpp"

namespace orvel::backup {
namespace {

using detail::fail;
using Json = nlohmann::ordered_json;

// The writer and the reader share this bound, so an envelope that encode_envelope returns is never
// refused by decode_envelope for its size.
constexpr std::size_t kEnvelopeLimit = 16'384;

// Indexed by the numeric value of Phase in both directions: "old_moved" stands at index 2, which
// is Phase::OldMoved. These strings are the form on disk, so changing one makes journals already
// written with it unreadable, and the order must follow the enum.
constexpr std::string_view kPhaseTexts[] = {
    "prepared",        "move_old_intent", "old_moved",          "move_new_intent", "new_active",
    "keep_new_intent", "new_retained",    "restore_old_intent", "rolled_back",
};

Json identity_json(const Identity& identity) {
    Json out = Json::object();
    out["dev"] = identity.dev;
    out["ino"] = identity.ino;
    return out;
}

// Written as an array of decimal numbers rather than hex, so the bytes 0x00 0xff become [0,255].
Json digest_json(const Digest& digest) {
    Json out = Json::array();
    for (const auto byte : digest) out.push_back(byte);
    return out;
}

// ordered_json keeps insertion order, and that order goes into the hashed text. Moving, adding or
// renaming a key here changes the digest, so seals made before the change no longer match.
Json record_json(const Journal& journal) {
    Json binding = Json::object();
    binding["generation"] = journal.binding.generation;
    binding["archive_digest"] = digest_json(journal.binding.archive_digest);
    binding["prepared_digest"] = digest_json(journal.binding.prepared_digest);
    Json out = Json::object();
    out["version"] = journal.version;
    out["operation"] = journal.operation;
    out["binding"] = std::move(binding);
    out["parent"] = identity_json(journal.parent);
    out["active"] = journal.active;
    out["old"] = identity_json(journal.old_tree);
    out["new"] = identity_json(journal.new_tree);
    out["phase"] = std::string(phase_text(journal.phase));
    return out;
}

// The compact text the digest covers; fails on names that are not valid UTF-8.
std::optional<std::string> compact(const Json& value) {
    // Only the JSON library's own exceptions become nullopt; something like bad_alloc still passes
    // through to the caller.
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Equal size plus presence of each key means exactly this set, provided the caller lists no key
// twice. The order of keys in the object is not checked.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

std::optional<std::uint64_t> unsigned_of(const Json& value) {
    // Negative and fractional numbers are refused instead of converted, so -1 cannot turn into a
    // huge inode number.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<Identity> identity_of(const Json& value) {
    if (!has_exactly(value, {"dev", "ino"})) return std::nullopt;
    const auto dev = unsigned_of(value["dev"]);
    const auto ino = unsigned_of(value["ino"]);
    if (!dev || !ino) return std::nullopt;
    return Identity{*dev, *ino};
}

std::optional<Digest> digest_of(const Json& value) {
    if (!value.is_array() || value.size() != Digest{}.size()) return std::nullopt;
    Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = unsigned_of(value[i]);
        // Checked before the narrowing cast below, which would otherwise turn 256 into 0.
        if (!byte || *byte > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*byte);
    }
    return out;
}

std::optional<Phase> phase_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(kPhaseTexts); ++i) {
        if (text == kPhaseTexts[i]) return static_cast<Phase>(i);
    }
    return std::nullopt;
}

std::optional<Journal> journal_of(const Json& record) {
    // Must come before the lookups below: operator[] on a const object requires the key to exist.
    if (!has_exactly(record, {"version", "operation", "binding", "parent", "active", "old", "new",
                              "phase"})) {
        return std::nullopt;
    }
    const auto version = unsigned_of(record["version"]);
    // This only makes sure the number fits the field; whether the version is supported is decided
    // by well_formed in the restore control.
    if (!version || *version > 255) return std::nullopt;
    const Json& binding = record["binding"];
    if (!has_exactly(binding, {"generation", "archive_digest", "prepared_digest"})) {
        return std::nullopt;
    }
    const auto generation = unsigned_of(binding["generation"]);
    const auto archive = digest_of(binding["archive_digest"]);
    const auto prepared = digest_of(binding["prepared_digest"]);
    const auto parent = identity_of(record["parent"]);
    const auto old_tree = identity_of(record["old"]);
    const auto new_tree = identity_of(record["new"]);
    const auto phase = phase_of(record["phase"]);
    if (!generation || !archive || !prepared || !parent || !old_tree || !new_tree || !phase ||
        !record["operation"].is_string() || !record["active"].is_string()) {
        return std::nullopt;
    }
    Journal out;
    out.version = static_cast<std::uint8_t>(*version);
    out.operation = record["operation"].get<std::string>();
    out.binding = Binding{*generation, *archive, *prepared};
    out.parent = *parent;
    out.active = record["active"].get<std::string>();
    out.old_tree = *old_tree;
    out.new_tree = *new_tree;
    out.phase = *phase;
    return out;
}

}  // namespace

// A value outside the table gives empty text, which phase_of matches to no phase.
std::string_view phase_text(Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kPhaseTexts) ? kPhaseTexts[index] : std::string_view();
}

// The record is hashed first and then stored beside its digest, so the seal covers the record's
// text alone and not the envelope around it. Every failure, including a name that cannot be
// dumped, is RecoveryStateInvalid.
Result<std::string> encode_envelope(const Journal& journal) {
    const Json record = record_json(journal);
    const auto text = compact(record);
    if (!text) return fail(Error::RecoveryStateInvalid);
    Json envelope = Json::object();
    envelope["record"] = record;
    const auto seal = platform::sha256(*text);
    if (!seal) return fail(Error::RecoveryStateInvalid);
    envelope["sha256"] = digest_json(*seal);
    auto out = compact(envelope);
    if (!out || out->size() > kEnvelopeLimit) return fail(Error::RecoveryStateInvalid);
    return std::move(*out);
}

// The record is turned into a Journal and then back into text by the same record_json that the
// writer uses, and that text is hashed. Spacing and key order in the input therefore do not enter
// the digest, while a changed value does.
Result<Journal> decode_envelope(std::string_view text) {
    if (text.size() > kEnvelopeLimit) return fail(Error::RecoveryStateInvalid);
    auto parsed = json::parse_strict_ordered(text);
    if (!parsed || !has_exactly(*parsed, {"record", "sha256"})) {
        return fail(Error::RecoveryStateInvalid);
    }
    const auto journal = journal_of((*parsed)["record"]);
    const auto sealed = digest_of((*parsed)["sha256"]);
    if (!journal || !sealed) return fail(Error::RecoveryStateInvalid);
    // The seal covers the canonical text of the record as read.
    const auto canonical = compact(record_json(*journal));
    if (!canonical) return fail(Error::RecoveryStateInvalid);
    const auto digest = platform::sha256(*canonical);
    if (!digest || *digest != *sealed) return fail(Error::RecoveryStateInvalid);
    return *journal;
}

}  // namespace orvel::backup
