/*
 * Checks the small shared helpers for strict JSON, hex text, random identifiers and secret
 * buffers. The tests keep no common state and can run in any order. Refusals matter as much as
 * results here: the JSON cases compare the kind of error, and the hex cases expect no value for
 * malformed text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "orvel/common/hex.hpp"
#include "orvel/common/random.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/common/strict_json.hpp"

using orvel::json::parse_strict;
using orvel::json::StrictJsonErrorKind;

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
    struct Case {
        std::string text;
        StrictJsonErrorKind kind;
    };
    // The second row nests the repeated key, so the check must cover inner objects and not just
    // the outermost one. The last row is well formed and balanced, and fails for its 100 levels
    // alone.
    const Case cases[] = {
        {R"({"a":1,"a":2})", StrictJsonErrorKind::DuplicateKey},
        {R"({"x":{"b":1,"b":1}})", StrictJsonErrorKind::DuplicateKey},
        {"\xEF\xBB\xBF{}", StrictJsonErrorKind::ByteOrderMark},
        {R"({} {})", StrictJsonErrorKind::TrailingData},
        {R"({"a":1,})", StrictJsonErrorKind::Syntax},
        {R"({"a":1 /* note */})", StrictJsonErrorKind::Syntax},
        {"{\"a\":1 // note\n}", StrictJsonErrorKind::Syntax},
        {"{\"a\":\"\xFF\"}", StrictJsonErrorKind::Syntax},
        {std::string(100, '[') + std::string(100, ']'), StrictJsonErrorKind::TooDeep},
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
}

TEST(StrictJson, KeepsIntegersAndFloatsApartAndOrderWhenAsked) {
    auto r = parse_strict(R"({"i":1,"f":1.0,"n":[null,true],"s":"ü"})");
    ASSERT_TRUE(r.has_value());
    // 1 and 1.0 are equal as numbers but must keep separate types, so that a reader can refuse a
    // float where an integer is due.
    EXPECT_TRUE((*r)["i"].is_number_integer());
    EXPECT_TRUE((*r)["f"].is_number_float());
    EXPECT_EQ((*r)["s"], "ü");
    auto o = orvel::json::parse_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
    ASSERT_TRUE(o.has_value());
    // A reader that sorts its keys would print a before z and b before y.
    EXPECT_EQ(o->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(orvel::hex_lower(bytes), "00ab7f");
    // Capital and small digits may be mixed on input, while output is always small.
    EXPECT_EQ(orvel::parse_hex("00AB7f"), std::vector<std::uint8_t>(bytes, bytes + 3));
    // Three digits leave half a byte over.
    EXPECT_FALSE(orvel::parse_hex("abc").has_value());
    EXPECT_FALSE(orvel::parse_hex("zz").has_value());
}

TEST(Random, UuidIsVersionFourAndDistinct) {
    // The fixed 4 opens the third group as the version, and the fourth group starts with 8, 9, a
    // or b for the variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto a = orvel::random_uuid_v4();
    auto b = orvel::random_uuid_v4();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    EXPECT_NE(*a, *b);
}

TEST(SecretBuffer, MovesLeaveNothingBehind) {
    auto s = orvel::SecretBuffer::from_text("hunter2");
    orvel::SecretBuffer t = std::move(s);
    // Reading s after the move is intended: the source must be left empty, so that no second copy
    // of the secret stays in it.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(t.text(), "hunter2");
    t.clear();
    EXPECT_TRUE(t.empty());
}
