/*
 * Converts between bytes and the helper's records: standard input becomes a Request, and an Event
 * becomes one line of JSON. readStandardInput collects the bytes, then decodeRequest parses them
 * strictly and walks the document with small readers that return false at the first mismatch.
 * Those readers may leave their target half filled, which does no harm because decodeRequest then
 * returns an error instead of the Request. Schema nodes and properties decode each other
 * recursively, to a depth bounded by the parser's nesting limit. encodeEvent goes the other way
 * and depends on the order in which keys are added.
 */
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "orvel/common/strict_json.hpp"
#include "orvel/model_helper/model_helper.hpp"

namespace orvel::model_helper {
namespace {

using nlohmann::json;
// Converts to any std::expected with this error type, so decoding and reading share it.
std::unexpected<RequestUnreadable> unreadable() {
    return std::unexpected(RequestUnreadable{});
}

// The reader's own nesting bound sits far above the schema's depth limit, so a schema that is
// merely too deep is refused as unsupported rather than as an unreadable request.
constexpr std::size_t kJsonDepthLimit = 512;

// A key that is missing or null. Optional keys read null as absent; required keys refuse both.
const json* member(const json& object, const char* key) {
    // The pointer refers into the document itself and is valid only while that document lives
    // unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// On failure `out` keeps its old value.
bool readString(const json& object, const char* key, std::string& out) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

bool readInteger(const json& v, std::int64_t& out) {
    // The library counts unsigned values as integers too, hence the second test. Parsed
    // non-negative numbers are stored unsigned, so -5 is read here and 5 below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 is accepted and 9223372036854775808 refused; the cast would turn the
        // latter negative. Numbers written as fractions, such as 1.0, match neither branch and are
        // refused as well.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    return false;
}

// True with `out` still empty means the key was absent or null; false means it was present but not
// an integer that fits.
bool readOptionalInteger(const json& object, const char* key, std::optional<std::int64_t>& out) {
    const json* v = member(object, key);
    if (v == nullptr) return true;
    std::int64_t value = 0;
    if (!readInteger(*v, value)) return false;
    out = value;
    return true;
}

bool readOptionalString(const json& object, const char* key, std::optional<std::string>& out) {
    const json* v = member(object, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = v->get_ref<const std::string&>();
    return true;
}

// Declared ahead because properties and nodes contain each other.
bool decodeNode(const json& v, SchemaNode& node);

bool decodeProperty(const json& v, SchemaProperty& property) {
    if (!v.is_object()) return false;
    if (!readString(v, "name", property.name)) return false;
    if (!readOptionalString(v, "description", property.description)) return false;
    // Must be given as a boolean: a missing or null "optional" is refused, not read as false.
    const json* optional = member(v, "optional");
    if (optional == nullptr || !optional->is_boolean()) return false;
    property.optional = optional->get<bool>();
    const json* schema = member(v, "schema");
    if (schema == nullptr) return false;
    // Allocated before decoding, so a property that decodes always has a schema node.
    property.schema = std::make_unique<SchemaNode>();
    return decodeNode(*schema, *property.schema);
}

// Checks shape only. An unknown type name, or a minimum above the maximum, still decodes.
bool decodeNode(const json& v, SchemaNode& node) {
    if (!v.is_object()) return false;
    if (!readString(v, "type", node.type)) return false;
    if (const json* properties = member(v, "properties")) {
        if (!properties->is_array()) return false;
        // Engaged before any element is read, so an empty array gives an empty list while a
        // missing key gives no list at all.
        auto& list = node.properties.emplace();
        list.reserve(properties->size());
        for (const auto& item : *properties) {
            if (!decodeProperty(item, list.emplace_back())) return false;
        }
    }
    if (const json* items = member(v, "items")) {
        node.items = std::make_unique<SchemaNode>();
        if (!decodeNode(*items, *node.items)) return false;
    }
    if (!readOptionalInteger(v, "minimum", node.minimum)) return false;
    if (!readOptionalInteger(v, "maximum", node.maximum)) return false;
    if (!readOptionalInteger(v, "min_items", node.minItems)) return false;
    if (!readOptionalInteger(v, "max_items", node.maxItems)) return false;
    if (const json* values = member(v, "enum")) {
        if (!values->is_array()) return false;
        auto& list = node.values.emplace();
        // Null is accepted for the whole "enum" key, as absent, but not for one of its elements.
        for (const auto& item : *values) {
            if (!item.is_string()) return false;
            list.push_back(item.get<std::string>());
        }
    }
    return true;
}

bool decodeInput(const json& v, Input& input) {
    if (!v.is_object()) return false;
    if (!readString(v, "message", input.message)) return false;
    const json* history = member(v, "history");
    // The history may be empty but must be present as an array. Role names are not checked here.
    if (history == nullptr || !history->is_array()) return false;
    for (const auto& item : *history) {
        if (!item.is_object()) return false;
        HistoryItem& h = input.history.emplace_back();
        if (!readString(item, "role", h.role) || !readString(item, "content", h.content)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<Request, RequestUnreadable> decodeRequest(std::string_view bytes) {
    // Counted in bytes and tested before parsing, so oversized text costs no parsing work; exactly
    // kInputLimit bytes are still accepted.
    if (bytes.size() > kInputLimit) return unreadable();
    auto parsed = orvel::json::parse_strict(bytes, {.max_depth = kJsonDepthLimit});
    if (!parsed || !parsed->is_object()) return unreadable();
    const json& doc = *parsed;

    Request request;
    // Any integer that fits is accepted; it is not compared with kProtocolVersion here.
    const json* version = member(doc, "version");
    if (version == nullptr || !readInteger(*version, request.version)) return unreadable();
    if (!readString(doc, "operation", request.operation)) return unreadable();
    if (!readString(doc, "locale", request.locale)) return unreadable();
    if (!readString(doc, "instructions", request.instructions)) return unreadable();
    const json* input = member(doc, "input");
    if (input == nullptr || !decodeInput(*input, request.input)) return unreadable();
    if (!readString(doc, "request_id", request.requestID)) return unreadable();
    // The range is not checked at this point: 0 or 9999 decodes like any other integer.
    if (!readOptionalInteger(doc, "max_output_tokens", request.maxOutputTokens)) {
        return unreadable();
    }
    if (!readOptionalString(doc, "schema_name", request.schemaName)) return unreadable();
    // Once present, the schema needs both a name and a root, and a fault anywhere inside it makes
    // the whole request unreadable. It does not depend on schema_name.
    if (const json* schema = member(doc, "response_schema")) {
        if (!schema->is_object()) return unreadable();
        auto& rs = request.responseSchema.emplace();
        if (!readString(*schema, "name", rs.name)) return unreadable();
        const json* root = member(*schema, "root");
        if (root == nullptr || !decodeNode(*root, rs.root)) return unreadable();
    }
    return request;
}

// Returns only at end of file or on a read error, so it waits until the writer closes its end.
// Empty input gives an empty string here, which decodeRequest then refuses because it is not JSON.
std::expected<std::string, RequestUnreadable> readStandardInput(int fd, std::size_t limit) {
    std::string data;
    char buffer[65536];
    bool over = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            if (over) return unreadable();
            return data;
        }
        if (n < 0) {
            // A signal that interrupts the read loses no data, so the read is repeated.
            if (errno == EINTR) continue;
            return unreadable();
        }
        // Past the limit the rest is read to its end and dropped: a caller still writing gets
        // the error event, not a broken pipe.
        if (over || data.size() + static_cast<std::size_t>(n) > limit) {
            // The flag has to stay set, because clearing the data resets the size. With a limit of
            // 10, chunks of 6 and 5 bytes go over; without the flag a later chunk of 3 would fit
            // again and be returned as the whole input.
            over = true;
            data.clear();
            continue;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// The ordered object writes keys in the order they are added here.
std::expected<std::string, EventUnserialisable> encodeEvent(const Event& event) {
    nlohmann::ordered_json out;
    out["version"] = event.version;
    out["type"] = event.type;
    out["status"] = event.status;
    if (event.text) out["text"] = *event.text;
    if (event.code) out["code"] = *event.code;
    if (event.usage) {
        // Starts as an object so that usage without counts is written as {} and not null. The
        // ordered object stores its members in a vector, so this reference can dangle once `out`
        // gains another key: fill usage completely first.
        auto& usage = out["usage"] = nlohmann::ordered_json::object();
        if (event.usage->inputTokens) usage["input_tokens"] = *event.usage->inputTokens;
        if (event.usage->outputTokens) usage["output_tokens"] = *event.usage->outputTokens;
        if (event.usage->totalTokens) usage["total_tokens"] = *event.usage->totalTokens;
    }
    const Metadata& m = event.metadata;
    // The same holds for this reference: every metadata key must be set before request_id is added
    // to `out`.
    auto& meta = out["metadata"] = nlohmann::ordered_json::object();
    if (m.variant) meta["variant"] = *m.variant;
    if (m.capabilities) meta["capabilities"] = *m.capabilities;
    meta["os_build"] = m.osBuild;
    meta["model_id"] = m.modelID;
    if (m.variantDisplayName) meta["variant_display_name"] = *m.variantDisplayName;
    if (m.helperFeatures) meta["helper_features"] = *m.helperFeatures;
    out["request_id"] = event.requestID;
    if (event.contextSize) out["context_size"] = *event.contextSize;
    out["elapsed_ms"] = event.elapsedMS;
    // Line feeds inside strings are escaped and no indentation is used, so the text stays on one
    // line whatever it contains.
    try {
        // Compact, and strict about UTF-8: text that is not UTF-8 drops the event.
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception&) {
        // The library's exception ends here; callers see a failed result and no partial text.
        return std::unexpected(EventUnserialisable{});
    }
}

}  // namespace orvel::model_helper
