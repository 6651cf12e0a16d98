// Reads a call's arguments in the command table's order. Only the JSON kind of a value is checked
// here; what a value means is for the command to judge.
#include <array>
#include <limits>
#include <string>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/common/try.hpp"

namespace orvel::command_dispatcher {
namespace {

using nlohmann::json;

// g++ 12 has no <format>; texts are short, so plain concatenation does.
std::string piece(std::string_view s) {
    // The overloads of piece turn each part of a message into a string, so that cat can mix texts
    // and numbers.
    return std::string(s);
}
std::string piece(const char* s) {
    return s;
}
std::string piece(const std::string& s) {
    return s;
}
// Covers every arithmetic type, including bool and char, which std::to_string prints as numbers:
// true becomes 1. That is why describe spells out booleans itself.
template <typename N>
requires std::is_arithmetic_v<N> std::string piece(N n) {
    return std::to_string(n);
}
template <typename... Parts>
std::string cat(const Parts&... parts) {
    // The fold starts with an empty string, so each step adds two strings, and a call without
    // parts gives an empty result.
    return (std::string() + ... + piece(parts));
}

// Names the value for an error message. Booleans and whole numbers are shown with their value;
// strings, arrays and objects appear by kind only, so neither long nor private content gets into
// the message.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return cat("the boolean ", value.get<bool>() ? "true" : "false");
        case json::value_t::string:
            return "a string";
        case json::value_t::number_unsigned:
            return cat("the number ", value.get<std::uint64_t>());
        case json::value_t::number_integer:
            return cat("the number ", value.get<std::int64_t>());
        case json::value_t::number_float:
            return "a number with a fraction or exponent";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        // Takes in the library's remaining kinds, such as binary data, which JSON text cannot
        // express.
        default:
            return "a value of another kind";
    }
}

std::string expected_found(std::string_view expected, const json& value) {
    // For a number 7 where text is needed this reads "expected a string, found the number 7".
    return cat("expected ", expected, ", found ", describe(value));
}

// A whole number within [0, max]; floats are refused whatever their value.
std::optional<std::uint64_t> whole_number(const json& value, std::uint64_t max) {
    // Unsigned values are handled first because the library's is_number_integer is true for them
    // as well. Read as signed, a number above the signed maximum would come out wrong.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // The sign is tested before the cast, since -1 would otherwise turn into the largest
        // unsigned number. With a maximum of 255, 255 passes while 256 and -1 give no value.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// All of these keys are required. The list decides which keys are accepted and in which order
// missing ones are reported; a new label must also be added where read_labels builds its result.
constexpr std::array<std::string_view, 7> label_keys{"show",
                                                     "recordStart",
                                                     "recordStop",
                                                     "desktopModeOff",
                                                     "desktopModeWhenHidden",
                                                     "desktopModeAlways",
                                                     "quit"};
// The first two keys are required, the others may be absent or null. read_target repeats that
// split, so a change here has to be made there too.
constexpr std::array<std::string_view, 5> target_keys{"section", "modelsTab", "connectionId",
                                                      "role", "focus"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Accepts an object with exactly the keys in label_keys, each holding a string. The first problem
// found ends the check and becomes the message.
std::expected<TrayLabelSnapshot, std::string> read_labels(const json& value) {
    if (!value.is_object())
        return std::unexpected(expected_found("a TrayLabelSnapshot object", value));
    // Present entries first: an unknown key or a non-string value refuses the record.
    for (const auto& [key, entry] : value.items()) {
        if (!is_one_of(label_keys, key))
            return std::unexpected(cat("unknown field `", key, "` in TrayLabelSnapshot"));
        if (!entry.is_string())
            return std::unexpected(cat("field `", key, "`: ", expected_found("a string", entry)));
    }
    for (auto key : label_keys)
        if (!value.contains(key)) return std::unexpected(cat("missing field `", key, "`"));
    // By now each key is known to be present and to hold a string, so neither at nor get can
    // throw.
    auto get = [&](std::string_view key) { return value.at(key).get<std::string>(); };
    // The values are passed by position, so their order has to match the fields of
    // TrayLabelSnapshot. As all are strings, the compiler would not notice a swap.
    return TrayLabelSnapshot{get("show"),
                             get("recordStart"),
                             get("recordStop"),
                             get("desktopModeOff"),
                             get("desktopModeWhenHidden"),
                             get("desktopModeAlways"),
                             get("quit")};
}

// Works like read_labels, but lets the optional fields be null or absent; both end up as an empty
// optional.
std::expected<ProviderSettingsTarget, std::string> read_target(const json& value) {
    if (!value.is_object())
        return std::unexpected(expected_found("a ProviderSettingsTarget object", value));
    for (const auto& [key, entry] : value.items()) {
        if (!is_one_of(target_keys, key))
            return std::unexpected(cat("unknown field `", key, "` in ProviderSettingsTarget"));
        // Everything except the two required keys may be null. Unknown keys have already been
        // refused, so this can only mean one of the three optional ones.
        bool optional_field = key != "section" && key != "modelsTab";
        if (entry.is_string() || (optional_field && entry.is_null())) continue;
        return std::unexpected(
            cat("field `", key,
                "`: ", expected_found(optional_field ? "a string or null" : "a string", entry)));
    }
    // Needed as a separate pass because the loop above sees only the keys that are present.
    for (auto key : {"section", "modelsTab"})
        if (!value.contains(key)) return std::unexpected(cat("missing field `", key, "`"));
    auto optional = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        return it->get<std::string>();
    };
    return ProviderSettingsTarget{value.at("section").get<std::string>(),
                                  value.at("modelsTab").get<std::string>(),
                                  optional("connectionId"), optional("role"), optional("focus")};
}

// Decides for bind_arguments whether an absent or null value is bound as empty. A new optional
// kind has to be added here as well as in read_value, or its absence would be reported as a
// missing key.
bool is_optional(ArgKind kind) {
    return kind == ArgKind::optional_text || kind == ArgKind::optional_json ||
           kind == ArgKind::optional_settings_target;
}

// A present, non-null value (or null for a required one) checked against its kind.
std::expected<BoundValue, std::string> read_value(ArgKind kind, const json& value) {
    switch (kind) {
        case ArgKind::text:
        case ArgKind::optional_text:
            if (value.is_string()) return value.get<std::string>();
            return std::unexpected(expected_found("a string", value));
        case ArgKind::boolean:
            if (value.is_boolean()) return value.get<bool>();
            return std::unexpected(expected_found("a boolean", value));
        case ArgKind::u8:
        case ArgKind::u32:
        case ArgKind::u64: {
            // The three widths differ only in their upper bound; the number is returned as
            // std::uint64_t in each case. For u8, 256 is refused with "expected a whole number
            // from 0 to 255, found the number 256".
            std::uint64_t max = kind == ArgKind::u8    ? std::numeric_limits<std::uint8_t>::max()
                                : kind == ArgKind::u32 ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::numeric_limits<std::uint64_t>::max();
            if (auto n = whole_number(value, max)) return *n;
            return std::unexpected(expected_found(cat("a whole number from 0 to ", max), value));
        }
        case ArgKind::optional_json:
            // Any kind of JSON is accepted here and passed on unchanged; the command has to
            // inspect it.
            return value;
        case ArgKind::tray_labels: {
            auto labels = ORVEL_TRY(read_labels(value));
            return labels;
        }
        case ArgKind::optional_settings_target: {
            auto target = ORVEL_TRY(read_target(value));
            return target;
        }
    }
    // Reached only if the kind matches none of the cases, so a kind added without a case fails
    // with a message at run time.
    return std::unexpected(std::string("unknown argument kind"));
}

}  // namespace

std::string not_found_error(std::string_view command) {
    return cat("command `", command, "` not found");
}
std::string missing_key_error(std::string_view command, std::string_view key) {
    return cat("command `", command, "` is missing the required key `", key, "`");
}
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view description) {
    return cat("invalid argument `", key, "` for command `", command, "`: ", description);
}
std::string raw_payload_error(std::string_view command, std::string_view key) {
    return cat("command `", command, "` expected a JSON value for the key `", key,
               "`, but the call carried a raw byte payload");
}
std::string missing_state_error(std::string_view command, std::string_view key) {
    return cat("the managed state for `", key, "` of command `", command, "` is not registered");
}

// Goes through the declared arguments in order and stops at the first fault, so the table's order
// decides which error a caller sees. Keys in the payload that no argument names are not looked at.
std::expected<Arguments, std::string> bind_arguments(const Command& command, const Payload& payload,
                                                     const StatePresence& has_state) {
    Arguments args;
    const json* object = nullptr;
    // Stays null for a raw payload and for JSON that is not an object. In the latter case each key
    // counts as absent: required arguments fail, optional ones are bound as empty.
    if (auto* value = std::get_if<json>(&payload); value && value->is_object()) object = value;
    // Judged only once an argument has to come from JSON, so a command that takes nothing but app,
    // window or state also accepts a call with raw bytes.
    bool raw = std::holds_alternative<RawPayload>(payload);

    for (const Argument& arg : command.arguments) {
        switch (arg.source) {
            case ArgSource::app:
            case ArgSource::window:
                continue;  // supplied by the call itself
            case ArgSource::state:
                // Only the presence of the state is tested; nothing is stored in the result for
                // it.
                if (!has_state(arg.state))
                    return std::unexpected(missing_state_error(command.name, arg.key));
                continue;
            case ArgSource::json:
                // Leaves the switch, not the loop, so the lookup below runs for JSON arguments
                // only. The other sources continue with the next argument.
                break;
        }
        if (raw) return std::unexpected(raw_payload_error(command.name, arg.key));
        const json* value = nullptr;
        if (object) {
            // Uses find because an absent key is an expected case here, not an exception.
            auto it = object->find(arg.key);
            if (it != object->end()) value = &*it;
        }
        if (!value) {
            if (!is_optional(arg.kind))
                return std::unexpected(missing_key_error(command.name, arg.key));
            // The key is set even without a value, so the command finds an explicit empty entry
            // for each optional argument.
            args.set(arg.key, std::monostate{});
            continue;
        }
        // Null counts as absent for optional kinds only. For a required kind it goes on to
        // read_value, which reports "found null" instead of a missing key.
        if (value->is_null() && is_optional(arg.kind)) {
            args.set(arg.key, std::monostate{});
            continue;
        }
        auto bound = read_value(arg.kind, *value);
        if (!bound)
            return std::unexpected(invalid_argument_error(command.name, arg.key, bound.error()));
        args.set(arg.key, std::move(*bound));
    }
    return args;
}

}  // namespace orvel::command_dispatcher
