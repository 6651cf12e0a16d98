/*
 * Checks how a request's response schema is translated into the model's dynamic schema. Trees are
 * written as JSON, read by the request reader through node(), then handed to dynamicSchema with
 * the name "R" and depth 0. Some tests ask just whether a tree is accepted, others look into the
 * result for names, bounds and guides.
 */
#include "scripted.hpp"

using nlohmann::json;
using Form = mh::DynamicGenerationSchema::Form;

namespace {

// Reads a node through the request reader, so the tests see what the run sees.
mh::SchemaNode node(const json& root) {
    json r = baseRequest();
    // The same name in both places, as the run demands of a request with a schema.
    r["schema_name"] = "R";
    r["response_schema"] = {{"name", "R"}, {"root", root}};
    auto request = mh::decodeRequest(r.dump());
    EXPECT_TRUE(request.has_value()) << root.dump();
    // EXPECT notes the failure but does not stop, so this return keeps the next line from reading
    // a request that is not there.
    if (!request) return {};
    return std::move(request->responseSchema->root);
}

bool accepted(const json& root) {
    return mh::dynamicSchema(node(root), "R", 0).has_value();
}

// Puts a null under the given number of arrays, so nested(0) is the null alone and nested(8) has
// it at depth 8.
json nested(int levels) {
    json n = {{"type", "null"}};
    for (int i = 0; i < levels; ++i) n = {{"type", "array"}, {"items", n}};
    return n;
}

}  // namespace

// Type names are matched exactly, so "Object" and "Null" fail, and number and boolean have no
// translation. A keyword that belongs to another type is refused, not ignored, but one set to null
// counts as absent.
TEST(ModelHelperSchema, AcceptsAndRefusesByTheKeywordTable) {
    struct Case {
        json root;
        bool ok;
    };
    // Equal bounds are fine and crossed ones are not: 5 to 5 passes, 5 to 4 fails. Item counts may
    // be 0 but not negative. An enum needs at least one entry, while a properties list may be
    // empty. The last case shows that one bad node refuses the whole tree, even under an optional
    // property.
    const Case cases[] = {
        {nested(8), true},
        {nested(9), false},
        {{{"type", "object"}}, false},
        {{{"type", "object"}, {"properties", json::array()}}, true},
        {{{"type", "string"}, {"enum", json::array()}}, false},
        {{{"type", "string"}, {"enum", {"a"}}}, true},
        {{{"type", "string"}}, true},
        {{{"type", "integer"}, {"enum", {"a"}}}, false},
        {{{"type", "string"}, {"minimum", 1}}, false},
        {{{"type", "integer"}, {"minimum", 5}, {"maximum", 5}}, true},
        {{{"type", "integer"}, {"minimum", 5}, {"maximum", 4}}, false},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"min_items", -1}}, false},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"max_items", 0}}, true},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"max_items", -1}}, false},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"min_items", 3}, {"max_items", 2}},
         false},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"min_items", 2}, {"max_items", 2}},
         true},
        {{{"type", "array"}}, false},
        {{{"type", "Object"}, {"properties", json::array()}}, false},
        {{{"type", "number"}}, false},
        {{{"type", "boolean"}}, false},
        {{{"type", "object"}, {"properties", json::array()}, {"items", {{"type", "null"}}}}, false},
        {{{"type", "array"}, {"items", {{"type", "null"}}}, {"properties", json::array()}}, false},
        {{{"type", "null"}, {"max_items", 1}}, false},
        {{{"type", "null"}, {"minimum", nullptr}}, true},
        {{{"type", "object"},
          {"properties", {{{"name", "x"}, {"optional", true}, {"schema", {{"type", "Null"}}}}}}},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepted(c.root), c.ok) << c.root.dump();
}

// Entering a property costs one level, just like entering an array's items.
TEST(ModelHelperSchema, DepthCountsPropertiesAndItemsAlike) {
    json deepest = {{"type", "object"}, {"properties", json::array()}};
    json tree = deepest;
    // Eight wraps, arrays on even passes and objects on odd ones, leave the empty object at depth
    // 8, the last allowed. The extra array below pushes it to 9.
    for (int i = 0; i < 8; ++i) {
        tree = i % 2 == 0
                   ? json{{"type", "array"}, {"items", tree}}
                   : json{{"type", "object"},
                          {"properties", {{{"name", "p"}, {"optional", false}, {"schema", tree}}}}};
    }
    EXPECT_TRUE(accepted(tree));
    EXPECT_FALSE(accepted({{"type", "array"}, {"items", tree}}));
}

// Nested names are built from the way down: the root is "R", property p adds ".p", its items add
// "[]" and property q adds ".q", giving "R.p[].q". Objects in different places thus get different
// names.
TEST(ModelHelperSchema, NamesObjectsAndChoicesByTheirPath) {
    const json root = {{"type", "object"},
                       {"properties",
                        {{{"name", "p"},
                          {"description", "list"},
                          {"optional", true},
                          {"schema",
                           {{"type", "array"},
                            {"min_items", 1},
                            {"items",
                             {{"type", "object"},
                              {"properties",
                               {{{"name", "q"},
                                 {"optional", false},
                                 {"schema", {{"type", "string"}, {"enum", {"x", "y"}}}}}}}}}}}},
                         {{"name", "n"},
                          {"optional", false},
                          {"schema", {{"type", "integer"}, {"minimum", 1}, {"maximum", 9}}}}}}};
    auto s = mh::dynamicSchema(node(root), "R", 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->form, Form::object);
    EXPECT_EQ(s->name, "R");
    EXPECT_TRUE(s->representNilExplicitlyInGeneratedContent);
    ASSERT_EQ(s->properties.size(), 2u);

    const auto& p = s->properties[0];
    EXPECT_EQ(p.name, "p");
    EXPECT_EQ(p.description, "list");
    EXPECT_TRUE(p.isOptional);
    EXPECT_EQ(p.schema->form, Form::array);
    EXPECT_EQ(p.schema->minimumElements, 1);
    // A missing bound stays empty instead of becoming 0, which would be a real limit.
    EXPECT_EQ(p.schema->maximumElements, std::nullopt);
    const auto& element = *p.schema->arrayOf;
    EXPECT_EQ(element.name, "R.p[]");
    ASSERT_EQ(element.properties.size(), 1u);
    const auto& q = *element.properties[0].schema;
    EXPECT_EQ(q.form, Form::anyOf);
    EXPECT_EQ(q.name, "R.p[].q");
    // The choices keep the order of the enum.
    EXPECT_EQ(q.choices, (std::vector<std::string>{"x", "y"}));

    const auto& n = s->properties[1];
    EXPECT_FALSE(n.isOptional);
    // No description in the request means no value here, not an empty string.
    EXPECT_EQ(n.description, std::nullopt);
    EXPECT_EQ(n.schema->form, Form::integer);
    EXPECT_EQ(n.schema->guide.kind, mh::IntegerGuide::Kind::range);
    EXPECT_EQ(n.schema->guide.lower, 1);
    EXPECT_EQ(n.schema->guide.upper, 9);
}

// Two bounds make a range even when they are equal, and one bound alone gives a one-sided guide.
// Negative bounds are allowed for integers, unlike item counts.
TEST(ModelHelperSchema, IntegerGuidesFollowTheBoundsGiven) {
    using Kind = mh::IntegerGuide::Kind;
    struct Case {
        json root;
        Kind kind;
    };
    const Case cases[] = {
        {{{"type", "integer"}}, Kind::none},
        {{{"type", "integer"}, {"minimum", -3}}, Kind::minimum},
        {{{"type", "integer"}, {"maximum", 3}}, Kind::maximum},
        {{{"type", "integer"}, {"minimum", 5}, {"maximum", 5}}, Kind::range},
    };
    for (const auto& c : cases) {
        auto s = mh::dynamicSchema(node(c.root), "R", 0);
        ASSERT_TRUE(s.has_value()) << c.root.dump();
        EXPECT_EQ(s->guide.kind, c.kind) << c.root.dump();
    }
}
