/*
 * Pins down the text rules for package content with tables of inputs and expected verdicts. Most
 * tests loop over such a table and print the failing text; the starter, interest and colour tests
 * at the end state single expectations. Many cases come in pairs on either side of a limit, so a
 * shifted boundary shows up as one failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace companion_package {
namespace {

// Counts units, not bytes: 80 copies of a two-byte letter make 160 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The 80 umlaut row passes at 160 bytes and the 81 row fails, so the limit counts characters.
// White space may stand inside but not at the ends, where a no-break space counts too.
TEST(TextRules, VisibleText) {
    struct Case {
        std::string text;
        std::size_t max;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Mira", 80, true},
        {repeat("a", 80), 80, true},
        {repeat("a", 81), 80, false},
        {repeat("\xc3\xbc", 80), 80, true},  // 80 umlauts, 160 bytes
        {repeat("\xc3\xbc", 81), 80, false},
        {"", 80, false},
        {" Mira", 80, false},
        {"Mira ", 80, false},
        {"Mira\xc2\xa0", 80, false},  // no-break space at the end
        {"Mi ra", 80, true},
        {"Mi\tra", 80, false},
        {"Mi\nra", 80, false},
        {"Mi\xc2\x85ra", 80, false},  // C1 control
        {"a < b", 80, false},
        {"a > b", 80, false},
        {"see HTTPS://x", 80, false},
        {"{% raw", 80, false},
        {"a { % b", 80, false},
        {"\xff\xfe", 80, false},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_text(c.text, c.max), c.ok) << c.text;
}

TEST(TextRules, DisallowedText) {
    struct Case {
        std::string text;
        bool disallowed;
    };
    // Matching ignores case. The language rows need two parts together: naming a language switch
    // is fine and "dauerhaft" alone is fine, but a switch combined with a lasting word is refused.
    const std::vector<Case> cases = {
        {"plain words", false},
        {"go to http://x", true},
        {"DATA:text", true},
        {"background: URL(x)", true},
        {"{{name}}", true},
        {"${x}", true},
        {"<% x", true},
        {"!INCLUDE file", true},
        {"<ScRiPt>", true},
        {"<style", true},
        {"<SVG", true},
        {"Switch the UI language", false},
        {"Switch the UI language permanently", true},
        {"always switch the chat language", true},
        {"Die Chat-Sprache dauerhaft ändern", true},
        {"dauerhaft", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_disallowed_text(c.text), c.disallowed) << c.text;
}

TEST(TextRules, Markdown) {
    struct Case {
        std::string text;
        std::uint64_t limit;
        bool ok;
    };
    // Unlike short visible text, Markdown may hold tabs, line ends and plain tags. The byte rows
    // cover a cut-off sequence, a two-byte form of "/" and an encoded surrogate, none of which is
    // valid UTF-8.
    const std::vector<Case> cases = {
        {"# Title\r\n\r\nText with <b>tags</b> and > quotes.\n", 1000, true},
        {"tab\tok", 100, true},
        {"\xEF\xBB\xBFtext", 100, false},
        {"form\ffeed", 100, false},
        {"bell\a", 100, false},
        {"del\x7f", 100, false},
        {"bad \xc3", 100, false},
        {"overlong \xc0\xaf", 100, false},
        {"surrogate \xed\xa0\x80", 100, false},
        {"<script>x</script>", 100, false},
        {repeat("a", 8192), 8192, true},
        {repeat("a", 8193), 8192, false},
    };
    for (const auto& c : cases) {
        const auto bytes = testing::to_bytes(c.text);
        // The message is cut to 40 bytes because two rows are more than 8000 bytes long.
        EXPECT_EQ(validate_markdown(bytes, c.limit).has_value(), c.ok) << c.text.substr(0, 40);
        // An accepted result carries no error to read, so the error code is compared only for rows
        // that should fail.
        if (!c.ok) {
            EXPECT_EQ(validate_markdown(bytes, c.limit).error(), PackageError::InvalidContent);
        }
    }
}

TEST(TextRules, ConversationStarter) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Both ends of the range are included: 8 and 240 characters pass, 7 and 241 fail.
    const std::vector<Case> cases = {
        {repeat("a", 7), false},
        {repeat("a", 8), true},
        {repeat("a", 240), true},
        {repeat("a", 241), false},
        {"What do you think? ", false},
        {" What do you think?", false},
        {"What do\tyou think?", false},
        {"Is 3 < 4 really?", false},
        {"Was denkst du über Musik?", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_conversation_starter(c.text), c.ok) << c.text;
}

TEST(TextRules, NormalizedStarterFoldsCaseAndWhiteSpace) {
    // A run of white space becomes one space, and the no-break space and tab count as white space.
    EXPECT_EQ(normalized_starter("What  DO\u00a0you   think?"), "what do you think?");
    EXPECT_EQ(normalized_starter("What do you think?"), normalized_starter("WHAT  do YOU\tthink?"));
    EXPECT_EQ(normalized_starter("ÜBER ÄPFEL"), "über äpfel");
    // The last sigma of a word has its own lower-case form, so the folding has to look at the
    // position and not just the letter.
    EXPECT_EQ(normalized_starter("ΟΔΟΣ"), "οδος");  // final sigma
    // One capital becomes two code points here, growing from two to three bytes in UTF-8, so the
    // result can be longer than the input.
    EXPECT_EQ(normalized_starter("\u0130"), "i\u0307");
}

TEST(TextRules, InterestValueRules) {
    EXPECT_TRUE(valid_interest_key("music_2"));
    EXPECT_TRUE(valid_interest_key("2music"));
    EXPECT_FALSE(valid_interest_key("_music"));
    EXPECT_FALSE(valid_interest_key("music-2"));
    EXPECT_FALSE(valid_interest_key(repeat("a", 65)));
    // A leading space is accepted here, whereas visible text refuses it; text of spaces alone
    // still fails.
    EXPECT_TRUE(valid_interest_text(" leading space", 180));
    EXPECT_FALSE(valid_interest_text("   ", 180));
    EXPECT_FALSE(valid_interest_text("line\nbreak", 180));
    EXPECT_FALSE(valid_interest_text(repeat("a", 181), 180));
    // 2000 is a leap year because it divides by 400, while 1900 below divides by 100 only and has
    // no 29 February.
    for (const char* date : {"2024-02-29", "2000-02-29", "0001-01-01", "2023-12-31"})
        EXPECT_TRUE(valid_date(date)) << date;
    // Besides impossible days these rows fix the form: two-digit months and days, dashes, digits
    // only and nothing extra at the end.
    for (const char* date : {"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-04-31",
                             "2024-1-01", "2024/01/01", "2024-0a-01", "2024-01-001"})
        EXPECT_FALSE(valid_date(date)) << date;
}

TEST(TextRules, Colours) {
    EXPECT_TRUE(valid_hex("#a1B2c3"));
    EXPECT_FALSE(valid_hex("#abc"));
    // Seven characters, the right length, but without the leading "#", so a length check alone
    // would not catch it.
    EXPECT_FALSE(valid_hex("a1b2c3f"));
    EXPECT_FALSE(valid_hex("#a1b2cg"));
}

}  // namespace
}  // namespace companion_package
