/*
 * Translates the schema tree of a request into the tree the model's schema is built from.
 * dynamicSchema checks depth, type name and the keywords a node carries, then hands it to the
 * builder for its type; object and array call back into it for their children, one level deeper. A
 * refusal anywhere refuses the whole schema and does not say where.
 */
#include "orvel/model_helper/model_helper.hpp"

namespace orvel::model_helper {
namespace {

std::unexpected<SchemaUnsupported> refused() {
    return std::unexpected(SchemaUnsupported{});
}
using Form = DynamicGenerationSchema::Form;

enum Group : unsigned {
    kProperties = 1u << 0,
    kItems = 1u << 1,
    kCount = 1u << 2,
    kEnum = 1u << 3,
    kRange = 1u << 4,
};

// Presence counts, not content: an empty list of values still sets kEnum and is refused later, in
// string. One bound is enough to set kCount or kRange.
unsigned groupsOf(const SchemaNode& node) {
    unsigned groups = 0;
    if (node.properties) groups |= kProperties;
    if (node.items) groups |= kItems;
    if (node.minItems || node.maxItems) groups |= kCount;
    if (node.values) groups |= kEnum;
    if (node.minimum || node.maximum) groups |= kRange;
    return groups;
}

// The groups each type admits; nullopt for a type outside the five (names are case-sensitive).
std::optional<unsigned> admittedGroups(const std::string& type) {
    if (type == "object") return kProperties;
    if (type == "array") return kItems | kCount;
    if (type == "string") return kEnum;
    if (type == "integer") return kRange;
    if (type == "null") return 0u;
    return std::nullopt;
}

std::expected<DynamicGenerationSchema, SchemaUnsupported> object(const SchemaNode& node,
                                                                 const std::string& path,
                                                                 int depth) {
    if (!node.properties) return refused();
    DynamicGenerationSchema out;
    out.form = Form::object;
    out.name = path;
    out.representNilExplicitlyInGeneratedContent = true;
    out.properties.reserve(node.properties->size());
    for (const SchemaProperty& member : *node.properties) {
        // The path grows with the nesting and names inner objects and enums: in a schema called
        // Reply, the elements of an array member tags get Reply.tags[].
        auto schema = dynamicSchema(*member.schema, path + "." + member.name, depth + 1);
        if (!schema) return refused();
        out.properties.push_back({
            .name = member.name,
            .description = member.description,
            .schema = std::make_unique<DynamicGenerationSchema>(std::move(*schema)),
            .isOptional = member.optional,
        });
    }
    return out;
}

std::expected<DynamicGenerationSchema, SchemaUnsupported> array(const SchemaNode& node,
                                                                const std::string& path,
                                                                int depth) {
    if (!node.items) return refused();
    // The default of 0 catches a negative maxItems that has no minItems beside it. A negative
    // minimum needs its own test, as -2 and -1 would pass the comparison. Equal bounds are
    // allowed.
    const std::int64_t lower = node.minItems.value_or(0);
    if (node.minItems && *node.minItems < 0) return refused();
    if (node.maxItems && *node.maxItems < lower) return refused();
    auto element = dynamicSchema(*node.items, path + "[]", depth + 1);
    if (!element) return refused();
    DynamicGenerationSchema out;
    out.form = Form::array;
    out.arrayOf = std::make_unique<DynamicGenerationSchema>(std::move(*element));
    // Copies the optional rather than lower, so a missing minimum stays missing.
    out.minimumElements = node.minItems;
    out.maximumElements = node.maxItems;
    return out;
}

std::expected<DynamicGenerationSchema, SchemaUnsupported> string(const SchemaNode& node,
                                                                 const std::string& path) {
    DynamicGenerationSchema out;
    if (!node.values) {
        out.form = Form::text;
        return out;
    }
    if (node.values->empty()) return refused();
    out.form = Form::anyOf;
    out.name = path;
    out.choices = *node.values;
    return out;
}

std::expected<DynamicGenerationSchema, SchemaUnsupported> integer(const SchemaNode& node) {
    DynamicGenerationSchema out;
    out.form = Form::integer;
    using Kind = IntegerGuide::Kind;
    if (node.minimum && node.maximum) {
        if (*node.maximum < *node.minimum) return refused();
        out.guide = {Kind::range, *node.minimum, *node.maximum};
    } else if (node.minimum) {
        // The 0 only fills the unused side; kind tells which bound holds. Without any bound the
        // guide keeps its default.
        out.guide = {Kind::minimum, *node.minimum, 0};
    } else if (node.maximum) {
        out.guide = {Kind::maximum, 0, *node.maximum};
    }
    return out;
}

}  // namespace

std::expected<DynamicGenerationSchema, SchemaUnsupported> dynamicSchema(const SchemaNode& node,
                                                                        const std::string& path,
                                                                        int depth) {
    // The root has depth 0, so a node at exactly kMaxSchemaDepth is still accepted. This also
    // bounds the recursion.
    if (depth > kMaxSchemaDepth) return refused();
    const auto admitted = admittedGroups(node.type);
    if (!admitted) return refused();
    // Refuses keywords foreign to the type. An array with items and an enum has 2 | 8 = 10, arrays
    // admit 2 | 4 = 6, and the leftover 8 refuses it. Required keywords that are absent are caught
    // in the builders.
    if ((groupsOf(node) & ~*admitted) != 0) return refused();

    if (node.type == "object") return object(node, path, depth);
    if (node.type == "array") return array(node, path, depth);
    if (node.type == "string") return string(node, path);
    if (node.type == "integer") return integer(node);
    // Only null gets this far. A type added to admittedGroups needs its own branch above, or it
    // would be translated as null.
    DynamicGenerationSchema out;
    out.form = Form::null;
    return out;
}

}  // namespace orvel::model_helper
