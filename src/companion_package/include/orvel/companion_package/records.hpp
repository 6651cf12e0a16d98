/*
 * Holds each JSON document as a plain struct that enforces nothing itself. parse_json fills a
 * record and settles its shape and member types; the matching validate function then judges the
 * values, so a parsed record is not yet an accepted one. The later checks look across records,
 * through maps keyed by path or theme id.
 */
#pragma once
// The JSON records inside a package and the checks the verifier runs on them.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"

namespace companion_package {

struct Publisher {
    std::string name;
    std::string key_id;
};

// These three members correspond to the keys of slot_defaults in VerifiedCompanionPackage.
struct SlotDefaults {
    std::string weekday_day;
    std::string weekend_day;
    std::string night;
};

struct ManifestFile {
    std::string path;
    std::string mime;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct Manifest {
    std::uint8_t schema_version = 0;
    std::string package_id;
    std::string companion_id;
    // Both versions are still text in this record; VerifiedCompanionPackage carries them as
    // semver::Version.
    std::string version;
    std::string minimum_app_version;
    Publisher publisher;
    std::string default_theme_id;
    std::vector<std::string> themes;
    SlotDefaults slot_defaults;
    std::vector<ManifestFile> files;
};

struct MetaLocale {
    std::string tagline;
    std::vector<std::string> voice_samples;
};

struct Meta {
    std::uint8_t schema_version = 0;
    std::string name;
    std::string temperament_default;
    std::map<std::string, MetaLocale> locales;
};

enum class StageStance { Standing, Sitting };

struct BackgroundLayer {
    std::string role;
    std::string path;
    double depth = 0;
    std::string blend_mode;
    double opacity = 0;
};

struct Theme {
    std::uint8_t schema_version = 0;
    std::string id;
    StageStance stance = StageStance::Standing;
    std::map<std::string, std::string> labels;
    std::string mode;
    std::string theme_color;
    std::vector<std::string> swatch;
    std::map<std::string, std::string> tokens;
    std::vector<BackgroundLayer> background_layers;
};

// Strict reading: no byte-order mark, one object and only white space after it, every member of
// its type exactly once, no other member. Failure gives the record kind's code (6, 12, 13).
template <typename Record>
Result<Record> parse_json(std::span<const std::uint8_t> bytes);

Status validate_manifest(const Manifest& manifest, const semver::Version& app_version);
// Taking the list as a vector keeps the manifest's order and any repeated path, which a map keyed
// by path would lose.
Status validate_inventory(const std::vector<ManifestFile>& files,
                          const std::map<std::string, std::uint64_t>& entry_map);
// The map only borrows its ManifestFile pointers: the records they point to must outlive it and
// must not move, as they would if their vector grew.
Status validate_content_paths(const std::map<std::string, const ManifestFile*>& files_by_path,
                              const std::vector<std::string>& themes);
Status validate_meta(const Meta& meta);
Status validate_theme(const Theme& theme, std::string_view folder_id);
Status validate_theme_contracts(const std::vector<std::string>& themes,
                                const std::map<std::string, const ManifestFile*>& files_by_path,
                                const std::map<std::string, Theme>& themes_by_id,
                                const std::map<std::string, ImageSize>& image_sizes);

}  // namespace companion_package
