/*
 * Pins down the rules for the JSON records of a package with tables of small edits. Each row
 * starts from a fresh valid document, changes it, and states whether the result must pass. Themes
 * and meta records are dumped to bytes, parsed into a struct and then validated, while interests
 * go to their validator as raw bytes. The theme contracts skip the JSON step for most faults and
 * alter the parsed records, file list and image sizes directly, because those rules compare the
 * three with one another.
 */
#include "orvel/companion_package/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package_fixture.hpp"

namespace companion_package {
namespace {

using Json = nlohmann::ordered_json;
using testing::to_bytes;

// One table row: apply changes a valid document in place, ok is the expected verdict, and name is
// printed when the two disagree.
struct Edit {
    std::string name;
    std::function<void(Json&)> apply;
    bool ok;
};

// Joins parsing and validation into one status, so a row need not know which of the two steps
// refuses it; both are expected to report InvalidTheme.
Status theme_status(const Json& j, std::string_view folder = "standard") {
    auto theme = parse_json<Theme>(to_bytes(j.dump()));
    if (!theme) return std::unexpected(theme.error());
    return validate_theme(*theme, folder);
}

TEST(ThemeRecord, Rules) {
    // Number rows test the value and not the digit count: "0360 000% 0100%" reads as 360, 0 and
    // 100 and passes, while "0101%" reads as 101 and fails. Only the English label is held to the
    // text rules; the "pt-pt" label with spaces and angle brackets passes, though its key must
    // still be well formed and 17 characters are too many.
    const std::vector<Edit> edits = {
        {"valid", [](Json&) {}, true},
        {"upper_case_id", [](Json& t) { t["id"] = "Standard"; }, false},
        {"no_stage", [](Json& t) { t.erase("stage"); }, false},
        {"stance_lying", [](Json& t) { t["stage"]["stance"] = "lying"; }, false},
        {"sitting", [](Json& t) { t["stage"]["stance"] = "sitting"; }, true},
        {"extra_label_unchecked", [](Json& t) { t["labels"]["pt-pt"] = " <anything> "; }, true},
        {"label_key_with_underscore", [](Json& t) { t["labels"]["pt_pt"] = "x"; }, false},
        {"label_key_of_17", [](Json& t) { t["labels"]["abcdefghijklmnopq"] = "x"; }, false},
        {"no_english_label", [](Json& t) { t["labels"].erase("en"); }, false},
        {"english_label_trailing_space", [](Json& t) { t["labels"]["en"] = "Night "; }, false},
        {"mode_dim", [](Json& t) { t["mode"] = "dim"; }, false},
        {"short_colour", [](Json& t) { t["theme_color"] = "#abc"; }, false},
        {"swatch_of_three", [](Json& t) { t["swatch"].erase(t["swatch"].end() - 1); }, false},
        {"swatch_of_five", [](Json& t) { t["swatch"].push_back("#000000"); }, false},
        {"base_tokens_plus_gold", [](Json& t) { t["tokens"]["gold"] = "1 1% 1%"; }, false},
        {"all_33_tokens",
         [](Json& t) {
             // Thirteen tokens on top of the base set. The base set alone passes and so does the
             // full set, but the row above shows that gold without the other twelve is refused.
             for (const char* n :
                  {"editor_bg", "gold", "sidebar_accent", "sidebar_accent_foreground",
                   "sidebar_background", "sidebar_border", "sidebar_foreground", "sidebar_primary",
                   "sidebar_primary_foreground", "sidebar_ring", "silver", "surface",
                   "surface_elevated"})
                 t["tokens"][n] = "0 0% 0%";
         },
         true},
        {"missing_base_token", [](Json& t) { t["tokens"].erase("ring"); }, false},
        {"token_extremes", [](Json& t) { t["tokens"]["ring"] = "360 100% 100%"; }, true},
        {"hue_361", [](Json& t) { t["tokens"]["ring"] = "361 1% 1%"; }, false},
        {"leading_zeros", [](Json& t) { t["tokens"]["ring"] = "0360 000% 0100%"; }, true},
        {"many_leading_zeros", [](Json& t) { t["tokens"]["ring"] = "00000000000000000007 1% 1%"; },
         true},
        {"leading_zeros_too_big", [](Json& t) { t["tokens"]["ring"] = "1 0101% 1%"; }, false},
        {"long_overflowing_number", [](Json& t) { t["tokens"]["ring"] = "4294967657 1% 1%"; },
         false},
        {"saturation_101", [](Json& t) { t["tokens"]["ring"] = "1 101% 1%"; }, false},
        {"missing_percent", [](Json& t) { t["tokens"]["ring"] = "1 1 1%"; }, false},
        {"negative", [](Json& t) { t["tokens"]["ring"] = "-1 1% 1%"; }, false},
        {"fourth_part", [](Json& t) { t["tokens"]["ring"] = "1 1% 1% 1%"; }, false},
        {"double_space", [](Json& t) { t["tokens"]["ring"] = "1  1% 1%"; }, false},
        {"token_not_text", [](Json& t) { t["tokens"]["ring"] = 1; }, false},
        {"two_middlegrounds",
         [](Json& t) {
             // A copy and not a reference, since push_back may move the array's elements. Layer 0
             // keeps its own role, so the fault is the second middleground and not a missing
             // background.
             Json layer = t["background_layers"][0];
             layer["role"] = "middleground";
             t["background_layers"].push_back(layer);
             t["background_layers"].push_back(layer);
         },
         false},
        {"only_a_foreground", [](Json& t) { t["background_layers"][0]["role"] = "foreground"; },
         false},
        {"no_layers", [](Json& t) { t["background_layers"] = Json::array(); }, false},
        {"depth_and_opacity_at_the_ends",
         [](Json& t) {
             // Both ends belong to their ranges, and whole JSON numbers are accepted for them.
             t["background_layers"][0]["depth"] = 1;
             t["background_layers"][0]["opacity"] = 0;
         },
         true},
        {"opacity_above_one", [](Json& t) { t["background_layers"][0]["opacity"] = 1.0001; },
         false},
        {"blend_overlay", [](Json& t) { t["background_layers"][0]["blend_mode"] = "overlay"; },
         false},
        {"unknown_member", [](Json& t) { t["extra"] = 1; }, false},
        {"schema_version_2", [](Json& t) { t["schema_version"] = 2; }, false},
    };
    for (const auto& e : edits) {
        // Rebuilt for every row, so that no edit carries over into the next.
        Json t = testing::valid_theme("standard");
        e.apply(t);
        const auto status = theme_status(t);
        EXPECT_EQ(status.has_value(), e.ok) << e.name;
        if (!status) {
            EXPECT_EQ(status.error(), PackageError::InvalidTheme) << e.name;
        }
    }
    // The record is valid in itself; it fails because its id is not the name of the folder it lies
    // in.
    EXPECT_FALSE(theme_status(testing::valid_theme("standard"), "night"));
}

// The companion id is passed along because content_version must start with it and a hyphen; the
// rows below show that nothing need follow the hyphen, but a capital letter or a space may not.
Status interests_status(const Json& j) {
    return validate_interests(to_bytes(j.dump()), testing::test_companion_id);
}

// Builds a seed without conversation_starters, which may be left out, so rows can add seeds
// without having to invent distinct questions.
Json seed(std::string key, std::string mode = "independent") {
    return {{"key", key},
            {"angle", "An angle"},
            {"tone_tags", {"warm"}},
            {"relationship_mode", mode},
            {"sensitivity", "normal"}};
}

// Returns a reference into j, so assigning through it edits the document itself. The first domain,
// topic and seed must exist.
Json& first_seed(Json& j) {
    return j["domains"][0]["topic_cores"][0]["seeds"][0];
}

TEST(InterestsFile, Rules) {
    // Limits are tested from both sides where they are easy to miss by one: "persona:" has 8
    // characters, so 120 more give 128 and pass, and 121 give 129 and fail. Affinity includes 0
    // and 1. The date row uses 29 February in 2023, which is not a leap year.
    const std::vector<Edit> edits = {
        {"valid", [](Json&) {}, true},
        {"unknown_member_deep",
         [](Json& j) { first_seed(j)["conversation_starters"]["fr"] = Json::array(); }, false},
        {"no_stance_refs", [](Json& j) { j["domains"][0].erase("stance_refs"); }, true},
        {"no_starters", [](Json& j) { first_seed(j).erase("conversation_starters"); }, true},
        {"null_starters", [](Json& j) { first_seed(j)["conversation_starters"] = nullptr; }, true},
        {"content_version_is_the_prefix",
         [](Json& j) { j["content_version"] = std::string(testing::test_companion_id) + "-"; },
         true},
        {"content_version_upper_case",
         [](Json& j) { j["content_version"] = std::string(testing::test_companion_id) + "-A"; },
         false},
        {"content_version_space",
         [](Json& j) { j["content_version"] = std::string(testing::test_companion_id) + "- 1"; },
         false},
        {"approved_by_someone_else", [](Json& j) { j["approved_by"] = "anyone"; }, false},
        {"date_2023_02_29", [](Json& j) { j["approved_at"] = "2023-02-29"; }, false},
        {"affinity_zero", [](Json& j) { j["domains"][0]["affinity"] = 0; }, true},
        {"affinity_one", [](Json& j) { j["domains"][0]["affinity"] = 1; }, true},
        {"affinity_above_one", [](Json& j) { j["domains"][0]["affinity"] = 1.000001; }, false},
        {"affinity_as_text", [](Json& j) { j["domains"][0]["affinity"] = "1"; }, false},
        {"same_topic_key_in_two_domains",
         [](Json& j) {
             // The copied domain and its first seed get new keys, which leaves the topic key as
             // the repeated one. Topic keys must therefore be unique across domains, not just
             // within one, though a topic may share its domain's key.
             Json d = j["domains"][0];
             d["key"] = "other";
             d["topic_cores"][0]["seeds"][0] = seed("another");
             j["domains"].push_back(d);
         },
         false},
        {"topic_key_equal_to_domain_key",
         [](Json& j) { j["domains"][0]["topic_cores"][0]["key"] = j["domains"][0]["key"]; }, true},
        {"starters_on_a_shared_seed",
         [](Json& j) { first_seed(j)["relationship_mode"] = "shared"; }, false},
        {"one_german_two_english",
         [](Json& j) {
             // Adds to English only, so the languages no longer hold the same number of starters.
             first_seed(j)["conversation_starters"]["en"].push_back("A second question here?");
         },
         false},
        {"german_starters_differing_in_case_and_space",
         [](Json& j) {
             // Both languages have two starters, so the counts agree. The German pair differs only
             // in capitals and a doubled space, and must still count as a repeat.
             first_seed(j)["conversation_starters"] = {
                 {"de", {"Welche Platte hat dich gepackt?", "welche  PLATTE hat dich gepackt?"}},
                 {"en", {"Which record grabbed you?", "Another question for you?"}}};
         },
         false},
        {"same_sentence_in_both_languages",
         [](Json& j) {
             // Repeats are looked for within one language, not between them.
             first_seed(j)["conversation_starters"] = {{"de", {"Which record grabbed you?"}},
                                                       {"en", {"Which record grabbed you?"}}};
         },
         true},
        {"81_seeds",
         [](Json& j) {
             j["domains"] = Json::array();
             int n = 0;
             for (int d = 0; d < 10; ++d) {
                 Json domain = {{"key", "d" + std::to_string(d)},
                                {"affinity", 0.5},
                                {"topic_cores", Json::array()}};
                 for (int t = 0; t < 2 && n < 81; ++t) {
                     Json topic = {{"key", "t" + std::to_string(d * 2 + t)},
                                   {"topic", "Topic"},
                                   {"seeds", Json::array()}};
                     for (int s = 0; s < 8 && n < 81; ++s, ++n)
                         topic["seeds"].push_back(seed("s" + std::to_string(n)));
                     domain["topic_cores"].push_back(topic);
                 }
                 j["domains"].push_back(domain);
             }
             j["domains"][9]["topic_cores"].push_back(
                 {{"key", "last"}, {"topic", "Topic"}, {"seeds", {seed("s80")}}});
         },
         false},
        {"topic_with_leading_space",
         [](Json& j) { j["domains"][0]["topic_cores"][0]["topic"] = " Jazz"; }, true},
        {"angle_with_line_break", [](Json& j) { first_seed(j)["angle"] = "a\nb"; }, false},
        {"stance_ref_prefix_alone", [](Json& j) { j["domains"][0]["stance_refs"] = {"persona:"}; },
         false},
        {"stance_ref_of_129",
         [](Json& j) { j["domains"][0]["stance_refs"] = {"persona:" + std::string(121, 'a')}; },
         false},
        {"stance_ref_of_128",
         [](Json& j) { j["domains"][0]["stance_refs"] = {"persona:" + std::string(120, 'a')}; },
         true},
        {"tone_repeated",
         [](Json& j) {
             // Stays an array of two strings: nlohmann makes an object of a braced list only when
             // each element is itself a key and value pair.
             first_seed(j)["tone_tags"] = {"warm", "warm"};
         },
         false},
        {"sensitivity_high", [](Json& j) { first_seed(j)["sensitivity"] = "high"; }, false},
    };
    for (const auto& e : edits) {
        Json j = testing::valid_interests();
        e.apply(j);
        const auto status = interests_status(j);
        EXPECT_EQ(status.has_value(), e.ok) << e.name;
        if (!status) {
            EXPECT_EQ(status.error(), PackageError::InvalidContent) << e.name;
        }
    }
}

TEST(InterestsFile, SizeBoundAndByteOrderMark) {
    std::string text = testing::valid_interests().dump();
    // Trailing spaces are valid JSON, so the padding changes nothing but the length. It brings the
    // text to exactly 262'144 bytes (256 * 1024), which passes; one more space fails.
    std::string padded = text + std::string(262'144 - text.size(), ' ');
    EXPECT_TRUE(validate_interests(to_bytes(padded), testing::test_companion_id));
    EXPECT_FALSE(validate_interests(to_bytes(padded + " "), testing::test_companion_id));
    // nlohmann's own parser skips a UTF-8 byte order mark, so the refusal cannot be left to it.
    EXPECT_FALSE(validate_interests(to_bytes("\xEF\xBB\xBF" + text), testing::test_companion_id));
}

TEST(MetaRecord, Rules) {
    // Name length is counted in characters, not bytes: 80 umlauts take 160 bytes in UTF-8 and
    // pass, while 81 plain letters fail.
    const std::vector<Edit> edits = {
        {"valid", [](Json&) {}, true},
        {"only_german", [](Json& m) { m["locales"].erase("en"); }, false},
        {"three_locales", [](Json& m) { m["locales"]["pt-pt"] = m["locales"]["de"]; }, true},
        {"locale_with_underscore", [](Json& m) { m["locales"]["pt_pt"] = m["locales"]["de"]; },
         false},
        {"one_voice_sample", [](Json& m) { m["locales"]["de"]["voice_samples"] = {"a"}; }, false},
        {"three_voice_samples",
         [](Json& m) {
             m["locales"]["de"]["voice_samples"] = {"a", "b", "c"};
         },
         true},
        {"name_of_80_umlauts",
         [](Json& m) {
             std::string n;
             for (int i = 0; i < 80; ++i) n += "\xc3\xa4";
             m["name"] = n;
         },
         true},
        {"name_of_81", [](Json& m) { m["name"] = std::string(81, 'a'); }, false},
        {"tagline_with_angle", [](Json& m) { m["locales"]["en"]["tagline"] = "a > b"; }, false},
        {"soft", [](Json& m) { m["temperament_default"] = "soft"; }, true},
        {"extra_member_in_locale", [](Json& m) { m["locales"]["de"]["x"] = 1; }, false},
    };
    for (const auto& e : edits) {
        Json m = testing::valid_meta();
        e.apply(m);
        auto meta = parse_json<Meta>(to_bytes(m.dump()));
        // The left side guards the dereference when parsing has failed. Just the verdict is
        // compared here, not the error code.
        const bool ok = meta && validate_meta(*meta);
        EXPECT_EQ(ok, e.ok) << e.name;
    }
}

// Inputs of the theme cross-checks for one theme "standard" with valid sprites.
struct ContractInputs {
    // Listed theme ids; records must hold a record for each of them and no others.
    std::vector<std::string> themes{"standard"};
    std::map<std::string, ManifestFile> files;
    std::map<std::string, Theme> records;
    // Kept apart from files so that a row can change or drop a size while the file stays listed.
    std::map<std::string, ImageSize> sizes;

    // Sets up a passing state: the background and, for each expression, one chat and one chibi
    // sprite. The theme's own layer must name this background file, or the unedited row would
    // fail.
    ContractInputs() {
        auto parsed = parse_json<Theme>(to_bytes(testing::valid_theme("standard").dump()));
        records.emplace("standard", *parsed);
        add("themes/standard/background/background.jpg", {1344, 768});
        for (auto e : expressions) {
            add("themes/standard/chat/" + std::string(e) + ".webp", {600, 900});
            add("themes/standard/chibi/" + std::string(e) + ".webp", {768, 768});
        }
    }
    // Lists a file together with its size but adds no layer, which is how rows make a background
    // file that no layer uses.
    void add(const std::string& path, ImageSize size) {
        files[path] = ManifestFile{path, "", 0, ""};
        sizes[path] = size;
    }
    // Adds only the layer. A row that wants its file to exist must call add as well;
    // "layer_file_not_in_package" leaves that out on purpose.
    void layer(std::string role, std::string path) {
        records["standard"].background_layers.push_back(
            {std::move(role), std::move(path), 0, "normal", 1});
    }
    Status check() const {
        std::map<std::string, const ManifestFile*> by_path;
        // file must be bound by reference: the pointers lead into the files map, which outlives
        // the call, whereas the address of a loop copy would dangle.
        for (const auto& [path, file] : files) by_path[path] = &file;
        return validate_theme_contracts(themes, by_path, records, sizes);
    }
};

TEST(ThemeContracts, Rules) {
    const std::string folder = "themes/standard/background/";
    struct Case {
        std::string name;
        std::function<void(ContractInputs&)> apply;
        // Empty means that the inputs must pass.
        std::optional<PackageError> expected;
    };
    const std::vector<Case> cases = {
        {"valid_600_by_900_chat_sprites", [](ContractInputs&) {}, std::nullopt},
        {"one_chat_sprite_601_wide",
         [](ContractInputs& c) {
             // The image tests let validate_image accept a chat sprite of 8192 by 1, so sprite
             // sizes are settled by this later check.
             c.sizes["themes/standard/chat/thinking.webp"] = {601, 900};
         },
         PackageError::InvalidImage},
        {"chibi_768_by_767",
         [](ContractInputs& c) {
             c.sizes["themes/standard/chibi/sad.webp"] = {768, 767};
         },
         PackageError::InvalidImage},
        {"sprite_without_size",
         [](ContractInputs& c) { c.sizes.erase("themes/standard/chibi/sad.webp"); },
         PackageError::InvalidImage},
        {"background_role_on_middleground_file",
         [&](ContractInputs& c) {
             // The file exists and has the right size, so what is wrong is the pairing: a layer's
             // role must fit the name of its file.
             c.add(folder + "middleground.webp", {1344, 768});
             c.records["standard"].background_layers[0].path = folder + "middleground.webp";
         },
         PackageError::InvalidTheme},
        {"middleground_jpeg_layer",
         [&](ContractInputs& c) {
             c.add(folder + "middleground.jpeg", {1344, 768});
             c.layer("middleground", folder + "middleground.jpeg");
         },
         std::nullopt},
        {"middleground_jpeg_layer_and_unused_webp",
         [&](ContractInputs& c) {
             // Either extension will do for a layer, but the webp file is then left without one,
             // which is refused.
             c.add(folder + "middleground.jpeg", {1344, 768});
             c.add(folder + "middleground.webp", {1344, 768});
             c.layer("middleground", folder + "middleground.jpeg");
         },
         PackageError::InvalidTheme},
        {"foreground_file_without_layer",
         [&](ContractInputs& c) {
             c.add(folder + "foreground.webp", {1344, 768});
         },
         PackageError::InvalidTheme},
        {"layer_in_another_themes_folder",
         [&](ContractInputs& c) {
             c.add("themes/night/background/foreground.webp", {1344, 768});
             c.layer("foreground", "themes/night/background/foreground.webp");
         },
         PackageError::InvalidTheme},
        {"two_layers_on_one_path",
         [&](ContractInputs& c) {
             c.add(folder + "foreground.webp", {1344, 768});
             c.layer("foreground", folder + "foreground.webp");
             c.layer("middleground", folder + "foreground.webp");
         },
         PackageError::InvalidTheme},
        {"middleground_layer_naming_foreground",
         [&](ContractInputs& c) {
             c.add(folder + "foreground.webp", {1344, 768});
             c.layer("middleground", folder + "foreground.webp");
         },
         PackageError::InvalidTheme},
        {"layer_file_not_in_package",
         [&](ContractInputs& c) { c.layer("foreground", folder + "foreground.webp"); },
         PackageError::InvalidTheme},
        {"sprite_fault_decides_before_layer_fault",
         [&](ContractInputs& c) {
             // Two faults at once. Expecting InvalidImage fixes the order of the checks: sprites
             // are judged before layers, whose fault would give InvalidTheme.
             c.sizes["themes/standard/chibi/sad.webp"] = {1, 1};
             c.add(folder + "foreground.webp", {1344, 768});
         },
         PackageError::InvalidImage},
        {"listed_theme_without_record",
         [](ContractInputs& c) {
             // One theme is listed and one record remains, so the counts agree and the lookup by
             // id has to find the fault. The next row is the reverse: the id is found but there
             // are two records.
             c.records["night"] = c.records["standard"];
             c.records.erase("standard");
         },
         PackageError::InvalidTheme},
        {"record_count_differs",
         [](ContractInputs& c) { c.records["night"] = c.records["standard"]; },
         PackageError::InvalidTheme},
    };
    for (const auto& c : cases) {
        ContractInputs inputs;
        c.apply(inputs);
        const auto status = inputs.check();
        if (!c.expected) {
            EXPECT_TRUE(status) << c.name;
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), *c.expected) << c.name;
        }
    }
}

TEST(Semantics, DuplicateKeysAreRefusedEverywhere) {
    // Maps are refused too: a repeated key is read differently by different readers.
    std::string text = testing::valid_theme("standard").dump();
    // The search text is 10 characters long, so the new entry lands right after the brace, and its
    // comma keeps the JSON well formed. The repeat is spliced into the text because a Json object
    // cannot hold the same key twice. nlohmann's default parsing accepts repeated keys without an
    // error, so parse_json has to catch them itself.
    text.insert(text.find("\"labels\":{") + 10, R"("de":"X",)");
    EXPECT_FALSE(parse_json<Theme>(to_bytes(text)));
}

}  // namespace
}  // namespace companion_package
