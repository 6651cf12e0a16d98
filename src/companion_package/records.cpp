/*
 * Turns the JSON bytes of companion metadata and themes into typed structs and checks their
 * values. The work runs in two stages: parse_json settles the shape, meaning exact member sets and
 * JSON types, and the validate functions then judge lengths, allowed words, colours and ranges on
 * the typed result. A last stage, validate_theme_contracts, needs results from the whole package,
 * because it compares the parsed themes with the listed files and the decoded image sizes. Apart
 * from two constant sets of token names, built on first use, no state is kept between calls.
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

// The bound is tested before the narrowing cast; without it 257 would wrap to 1 and pass the later
// check for schema version 1.
std::optional<std::uint8_t> schema_of(const Json& value) {
    const auto n = unsigned_of(value);
    if (!n || *n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// Both ends count as inside, so 0.0 and 1.0 pass, while NaN and the infinities fail.
bool within_unit(double v) {
    return std::isfinite(v) && v >= 0.0 && v <= 1.0;
}

// The limit is in bytes, which equal characters for a key that passes, since only ASCII is let
// through. A hyphen may stand anywhere, so "-" alone passes, while "de-AT" fails on its capitals.
bool lower_or_hyphen(std::string_view key, std::size_t max) {
    if (key.empty() || key.size() > max) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Settles shape only: an empty name or an unknown temperament gets through here and is left to
// validate_meta.
std::optional<Meta> read_meta(const Json& j) {
    // This has to come before the reads below, because operator[] on a const Json does not cope
    // with a missing key.
    if (!has_exactly(j, {"schema_version", "name", "temperament_default", "locales"}))
        return std::nullopt;
    Meta meta;
    const auto schema = schema_of(j["schema_version"]);
    auto name = string_of(j["name"]);
    auto temperament = string_of(j["temperament_default"]);
    const auto& locales = j["locales"];
    if (!schema || !name || !temperament || !locales.is_object()) return std::nullopt;
    meta.schema_version = *schema;
    meta.name = std::move(*name);
    meta.temperament_default = std::move(*temperament);
    // The key of each item is the locale code. It is taken over as it stands, and validate_meta
    // judges its form and asks for the required languages.
    for (const auto& [code, value] : locales.items()) {
        if (!has_exactly(value, {"tagline", "voice_samples"})) return std::nullopt;
        auto tagline = string_of(value["tagline"]);
        auto samples = strings_of(value["voice_samples"]);
        if (!tagline || !samples) return std::nullopt;
        meta.locales[code] = MetaLocale{std::move(*tagline), std::move(*samples)};
    }
    return meta;
}

// One value that is not a string rejects the whole object, while an empty object gives an empty
// map. The keys of labels and tokens are judged later, in validate_theme.
std::optional<std::map<std::string, std::string>> string_map(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : j.items()) {
        auto text = string_of(value);
        if (!text) return std::nullopt;
        out[key] = std::move(*text);
    }
    return out;
}

std::optional<Theme> read_theme(const Json& j) {
    if (!has_exactly(j, {"schema_version", "id", "stage", "labels", "mode", "theme_color", "swatch",
                         "tokens", "background_layers"}))
        return std::nullopt;
    Theme t;
    const auto schema = schema_of(j["schema_version"]);
    auto id = string_of(j["id"]);
    auto mode = string_of(j["mode"]);
    auto color = string_of(j["theme_color"]);
    auto swatch = strings_of(j["swatch"]);
    auto labels = string_map(j["labels"]);
    auto tokens = string_map(j["tokens"]);
    if (!schema || !id || !mode || !color || !swatch || !labels || !tokens) return std::nullopt;
    // The stance sits in an object of its own, which gets the same exact member check, so an extra
    // member beside it rejects the theme.
    const auto& stage = j["stage"];
    if (!has_exactly(stage, {"stance"})) return std::nullopt;
    const auto stance = string_of(stage["stance"]);
    if (!stance) return std::nullopt;
    // Stance becomes an enum, so an unknown word has to fail here already; mode, roles and blend
    // modes stay strings until validate_theme.
    if (*stance == "standing") {
        t.stance = StageStance::Standing;
    } else if (*stance == "sitting") {
        t.stance = StageStance::Sitting;
    } else {
        return std::nullopt;
    }
    const auto& layers = j["background_layers"];
    if (!layers.is_array()) return std::nullopt;
    // Layers keep their order from the file. An empty array passes at this point and fails later
    // for want of a background layer.
    for (const auto& layer : layers) {
        if (!has_exactly(layer, {"role", "path", "depth", "blend_mode", "opacity"}))
            return std::nullopt;
        auto role = string_of(layer["role"]);
        auto path = string_of(layer["path"]);
        auto depth = number_of(layer["depth"]);
        auto blend = string_of(layer["blend_mode"]);
        auto opacity = number_of(layer["opacity"]);
        if (!role || !path || !depth || !blend || !opacity) return std::nullopt;
        t.background_layers.push_back(
            {std::move(*role), std::move(*path), *depth, std::move(*blend), *opacity});
    }
    t.schema_version = *schema;
    t.id = std::move(*id);
    t.labels = std::move(*labels);
    t.mode = std::move(*mode);
    t.theme_color = std::move(*color);
    t.swatch = std::move(*swatch);
    t.tokens = std::move(*tokens);
    return t;
}

// Decimal digits, leading zeros allowed, with a value of at most `max`.
bool hsl_number(std::string_view s, unsigned max) {
    if (s.empty()) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        // v is at most max before this step, so with a max of 360 it cannot exceed 3609. "0360"
        // runs through 0, 3, 36 and 360 and passes; "361" ends above the bound.
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) return false;  // also keeps v from overflowing
    }
    return true;
}

// Takes three fields parted by exactly two spaces, such as "210 40% 98%", with the hue up to 360
// and both percentages up to 100. Signs and decimals fail in hsl_number, and a doubled space fails
// here because it makes a third one.
bool hsl_triple(std::string_view s) {
    const auto first = s.find(' ');
    if (first == std::string_view::npos) return false;
    const auto second = s.find(' ', first + 1);
    if (second == std::string_view::npos || s.find(' ', second + 1) != std::string_view::npos)
        return false;
    const auto hue = s.substr(0, first);
    const auto saturation = s.substr(first + 1, second - first - 1);
    const auto lightness = s.substr(second + 1);
    // The percent signs must be known to be present before the last byte is cut off below, since
    // size() - 1 would wrap on an empty field. A lone "%" leaves an empty number, which hsl_number
    // refuses.
    if (!saturation.ends_with('%') || !lightness.ends_with('%')) return false;
    return hsl_number(hue, 360) && hsl_number(saturation.substr(0, saturation.size() - 1), 100) &&
           hsl_number(lightness.substr(0, lightness.size() - 1), 100);
}

// The views point at string literals, which live as long as the program, so the returned reference
// and its contents stay valid for callers.
const std::set<std::string_view>& base_tokens() {
    static const std::set<std::string_view> names = {"accent",       "accent_foreground",
                                                     "background",   "border",
                                                     "card",         "card_foreground",
                                                     "destructive",  "destructive_foreground",
                                                     "foreground",   "input",
                                                     "muted",        "muted_foreground",
                                                     "popover",      "popover_foreground",
                                                     "primary",      "primary_foreground",
                                                     "primary_glow", "ring",
                                                     "secondary",    "secondary_foreground"};
    return names;
}

// Built once from a copy of the 20 base names plus 13 more, 33 in all, so a name added to
// base_tokens also becomes required here.
const std::set<std::string_view>& all_tokens() {
    static const std::set<std::string_view> names = [] {
        std::set<std::string_view> n = base_tokens();
        for (std::string_view extended :
             {"editor_bg", "gold", "sidebar_accent", "sidebar_accent_foreground",
              "sidebar_background", "sidebar_border", "sidebar_foreground", "sidebar_primary",
              "sidebar_primary_foreground", "sidebar_ring", "silver", "surface",
              "surface_elevated"})
            n.insert(extended);
        return n;
    }();
    return names;
}

// Map keys are unique, so equal sizes together with every key being in names prove the two sets
// equal; no second pass for missing names is needed.
bool same_keys(const std::map<std::string, std::string>& map,
               const std::set<std::string_view>& names) {
    if (map.size() != names.size()) return false;
    return std::all_of(map.begin(), map.end(),
                       [&](const auto& kv) { return names.contains(kv.first); });
}

}  // namespace

// Bytes that do not parse and JSON of the wrong shape give the same error. Success says nothing
// about the values, so validate_meta has to follow.
template <>
Result<Meta> parse_json<Meta>(std::span<const std::uint8_t> bytes) {
    auto j = json_rules::parse(bytes);
    if (!j) return std::unexpected(PackageError::InvalidMetadata);
    auto meta = read_meta(*j);
    if (!meta) return std::unexpected(PackageError::InvalidMetadata);
    return std::move(*meta);
}

// Works like the Meta version, with InvalidTheme as its one error; validate_theme has to follow
// for the values.
template <>
Result<Theme> parse_json<Theme>(std::span<const std::uint8_t> bytes) {
    auto j = json_rules::parse(bytes);
    if (!j) return std::unexpected(PackageError::InvalidTheme);
    auto theme = read_theme(*j);
    if (!theme) return std::unexpected(PackageError::InvalidTheme);
    return std::move(*theme);
}

Status validate_meta(const Meta& meta) {
    const auto bad = std::unexpected(PackageError::InvalidMetadata);
    if (meta.schema_version != 1 || !visible_text(meta.name, 80)) return bad;
    if (meta.temperament_default != "dominant" && meta.temperament_default != "normal" &&
        meta.temperament_default != "soft")
        return bad;
    // German and English are both required. Further locales are allowed and have to meet the same
    // rules in the loop below.
    if (meta.locales.empty() || !meta.locales.contains("de") || !meta.locales.contains("en"))
        return bad;
    for (const auto& [code, locale] : meta.locales) {
        if (!lower_or_hyphen(code, 16)) return bad;
        if (!visible_text(locale.tagline, 180)) return bad;
        // Two or three samples are accepted; each is then held to 280 characters.
        if (locale.voice_samples.size() < 2 || locale.voice_samples.size() > 3) return bad;
        for (const auto& sample : locale.voice_samples)
            if (!visible_text(sample, 280)) return bad;
    }
    return {};
}

// Only the six-digit form passes, in either letter case, so "#fff" fails on its length. The size
// is tested first so that text[0] exists.
bool valid_hex(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// folder_id names the folder the record was read from. The id inside has to equal it, because
// validate_theme_contracts later finds themes by id and builds their file paths from it.
Status validate_theme(const Theme& t, std::string_view folder_id) {
    const auto bad = std::unexpected(PackageError::InvalidTheme);
    if (t.schema_version != 1) return bad;
    if (t.id != folder_id || !valid_key_id(t.id)) return bad;
    if (t.mode != "light" && t.mode != "dark") return bad;
    if (!valid_hex(t.theme_color) || t.swatch.size() != 4) return bad;
    for (const auto& c : t.swatch)
        if (!valid_hex(c)) return bad;
    for (std::string_view language : {"de", "en"}) {
        const auto it = t.labels.find(std::string(language));
        if (it == t.labels.end() || !visible_text(it->second, 80)) return bad;
    }
    for (const auto& [key, value] : t.labels) {
        // The character count sets the bound that matters: a key of 17 letters fails here although
        // lower_or_hyphen would take up to 64 bytes.
        const auto chars = decode_utf8(key);
        if (!chars || chars->empty() || chars->size() > 16 || !lower_or_hyphen(key, 64)) return bad;
    }
    // A theme gives either the 20 base tokens or all 33. A base set with only some of the extended
    // names, say 21 tokens, matches neither.
    if (!same_keys(t.tokens, base_tokens()) && !same_keys(t.tokens, all_tokens())) return bad;
    for (const auto& [key, value] : t.tokens)
        if (!hsl_triple(value)) return bad;
    std::set<std::string_view> roles;
    for (const auto& layer : t.background_layers) {
        if (layer.role != "background" && layer.role != "middleground" &&
            layer.role != "foreground")
            return bad;
        // insert reports false for a role already seen. With three allowed roles, a theme
        // therefore has at most three layers.
        if (!roles.insert(layer.role).second) return bad;
        if (layer.blend_mode != "normal" && layer.blend_mode != "screen" &&
            layer.blend_mode != "lighten" && layer.blend_mode != "multiply")
            return bad;
        if (!within_unit(layer.depth) || !within_unit(layer.opacity)) return bad;
    }
    // This also turns away a theme with no layers at all.
    if (!roles.contains("background")) return bad;
    return {};
}

// Runs once the single files have passed, since it needs their themes and image sizes together.
// Missing or wrongly sized chat and chibi images give InvalidImage; wrong theme lists and
// background layers give InvalidTheme.
Status validate_theme_contracts(const std::vector<std::string>& themes,
                                const std::map<std::string, const ManifestFile*>& files_by_path,
                                const std::map<std::string, Theme>& themes_by_id,
                                const std::map<std::string, ImageSize>& image_sizes) {
    const auto bad_theme = std::unexpected(PackageError::InvalidTheme);
    const auto bad_image = std::unexpected(PackageError::InvalidImage);
    // Equal counts, together with each listed id being found below, rule out a theme record that
    // the list does not name, as long as no id is listed twice.
    if (themes.size() != themes_by_id.size()) return bad_theme;
    for (const auto& id : themes) {
        const auto record = themes_by_id.find(id);
        if (record == themes_by_id.end()) return bad_theme;
        const std::string prefix = "themes/" + id + "/";
        // The first chat image sets the size that the theme's other chat images must match. It
        // starts empty for each theme, so two themes may differ, while chibi images have one fixed
        // size everywhere.
        std::optional<ImageSize> chat_size;
        for (auto e : expressions) {
            const auto chat = image_sizes.find(prefix + "chat/" + std::string(e) + ".webp");
            if (chat == image_sizes.end()) return bad_image;
            if (!chat_size) chat_size = chat->second;
            if (chat->second != *chat_size) return bad_image;
            const auto chibi = image_sizes.find(prefix + "chibi/" + std::string(e) + ".webp");
            if (chibi == image_sizes.end() || chibi->second != ImageSize{768, 768})
                return bad_image;
        }
        const std::string folder = prefix + "background/";
        // Holds the paths the layers refer to, first to catch two layers sharing a file and then
        // to find leftover files below. The views borrow from the strings in themes_by_id, which
        // stays unchanged here.
        std::set<std::string_view> used;
        for (const auto& layer : record->second.background_layers) {
            const std::string_view path = layer.path;
            if (!path.starts_with(folder)) return bad_theme;
            if (!files_by_path.contains(layer.path)) return bad_theme;
            if (!is_image_path(path)) return bad_theme;
            if (!used.insert(path).second) return bad_theme;
            // The prefix test above makes this cut land on the file name. For role "middleground",
            // "themes/x/background/middleground.webp" leaves "middleground.webp", which fits; a
            // further subfolder would stay in the name and fail.
            const auto name = path.substr(folder.size());
            if (layer.role == "background") {
                if (name != "background.jpg") return bad_theme;
            } else if (name != layer.role + ".webp" && name != layer.role + ".jpg" &&
                       name != layer.role + ".jpeg") {
                return bad_theme;
            }
        }
        // Looks in the other direction: an optional layer file that the package holds but no layer
        // of this theme names is refused.
        for (auto name : optional_layer_files) {
            const std::string path = folder + std::string(name);
            if (files_by_path.contains(path) && !used.contains(path)) return bad_theme;
        }
    }
    return {};
}

}  // namespace companion_package
