#pragma once
// Signed companion packages: the one verifier every package passes before it is installed, shown,
// restored or published, and the rules of the package format it applies.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/semver/semver.hpp"

namespace companion_package {

// ---- Errors ---------------------------------------------------------------------------------

// One byte; the codes are fixed and callers pass the text on unchanged.
enum class PackageError : std::uint8_t {
    InvalidExtension = 0,
    InvalidArchive = 1,
    ArchiveLimit = 2,
    UnsafePath = 3,
    UnsupportedEntry = 4,
    DuplicatePath = 5,
    InvalidManifest = 6,
    UnknownPublisher = 7,
    InvalidSignature = 8,
    InvalidInventory = 9,
    HashMismatch = 10,
    InvalidContent = 11,
    InvalidMetadata = 12,
    InvalidTheme = 13,
    InvalidImage = 14,
    IncompatibleAppVersion = 15,
};
inline constexpr std::uint8_t package_error_count = 16;

std::string_view error_text(PackageError error);  // "PACKAGE_INVALID_EXTENSION", ...
constexpr std::uint8_t error_code(PackageError error) {
    return static_cast<std::uint8_t>(error);
}

template <typename T>
using Result = std::expected<T, PackageError>;
using Status = std::expected<void, PackageError>;

// ---- Trust store and verification -----------------------------------------------------------

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Publisher key identifiers to Ed25519 public keys; the verifier only looks keys up.
class TrustStore {
public:
    // False when the key does not decode as an Ed25519 point or the identifier is already present.
    bool add(std::string key_id, const Ed25519PublicKey& key);
    const Ed25519PublicKey* find(std::string_view key_id) const;
    const std::map<std::string, Ed25519PublicKey, std::less<>>& entries() const { return keys_; }

private:
    std::map<std::string, Ed25519PublicKey, std::less<>> keys_;
};

struct LocalizedCompanionText {
    std::string tagline;
    std::vector<std::string> voice_samples;
    bool operator==(const LocalizedCompanionText&) const = default;
};

struct VerifiedContentFile {
    std::string mime;
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const VerifiedContentFile&) const = default;
};

struct VerifiedCompanionPackage {
    std::string package_id;
    std::string companion_id;
    std::string publisher_name;
    std::string publisher_key_id;
    std::string default_theme_id;
    std::vector<std::string> themes;  // manifest order
    std::string name;
    std::string temperament_default;
    semver::Version version;
    semver::Version minimum_app_version;
    std::uint64_t file_count = 0;
    std::map<std::string, std::string> slot_defaults;  // "weekday_day", "weekend_day", "night"
    std::map<std::string, LocalizedCompanionText> locales;
    std::map<std::string, VerifiedContentFile> files;
    bool operator==(const VerifiedCompanionPackage&) const = default;
};

struct VerifiedPackageWithCard {
    VerifiedCompanionPackage package;
    std::optional<std::vector<std::uint8_t>> card;  // present exactly when asked for
};

// Verifies the package file at `path` in the fixed order of checks; nothing is written. Content
// files are read and decoded on helper threads (one per core, at most 16) besides the calling
// one; the code returned is the one a walk in manifest order would give. Thread-safe.
Result<VerifiedPackageWithCard> verify(const std::filesystem::path& path,
                                       const semver::Version& app_version,
                                       const TrustStore& trust_store, bool keep_card);
Result<VerifiedCompanionPackage> verify_package(const std::filesystem::path& path,
                                                const semver::Version& app_version,
                                                const TrustStore& trust_store);

// The same checks on a package already held in memory (steps after the file's name and size).
Result<VerifiedPackageWithCard> verify_bytes(std::span<const std::uint8_t> archive,
                                             const semver::Version& app_version,
                                             const TrustStore& trust_store, bool keep_card);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};
// Decodes one image (WebP for ".webp" paths, JPEG otherwise) and applies the image rules.
Result<ImageSize> validate_image(std::string_view path, std::span<const std::uint8_t> bytes);

// ---- Container rules ------------------------------------------------------------------------

inline constexpr std::uint64_t max_package_file_bytes = 268'435'456;
inline constexpr std::uint64_t max_entries = 1'000;
inline constexpr std::uint64_t max_uncompressed_total = 536'870'912;
inline constexpr std::uint64_t read_budget_bytes = 536'870'912;
inline constexpr std::uint64_t manifest_limit = 524'288;
inline constexpr std::uint64_t signature_bytes = 64;
inline constexpr std::string_view package_extension = "orvel-companion";
inline constexpr std::string_view package_id_prefix = "studio.tamsu.orvel.companion.";
inline constexpr std::string_view card_path = "companion/presentation/card.webp";

extern const std::array<std::string_view, 42> expressions;     // sprite names, fixed order
extern const std::array<std::string_view, 6> persona_locales;  // "de" ... "pt-pt"
extern const std::array<std::string_view, 6> optional_layer_files;

bool safe_archive_path(std::string_view path);
bool valid_companion_id(std::string_view text);
bool valid_key_id(std::string_view text);  // publisher key ids and theme identifiers
std::uint64_t content_limit(std::string_view path);
std::optional<std::string_view> expected_mime(std::string_view path);
bool is_image_path(std::string_view path);
std::optional<std::string_view> persona_locale_file(std::string_view path);

// ---- Text rules -----------------------------------------------------------------------------

bool visible_text(std::string_view text, std::size_t max_chars);
Status validate_markdown(std::span<const std::uint8_t> bytes, std::uint64_t limit);
bool contains_disallowed_text(std::string_view text);
bool valid_conversation_starter(std::string_view text);
std::string normalized_starter(std::string_view text);

// ---- Interests, themes ----------------------------------------------------------------------

Status validate_interests(std::span<const std::uint8_t> bytes, std::string_view companion_id);
bool valid_interest_key(std::string_view text);
bool valid_interest_text(std::string_view text, std::size_t max_chars);
bool valid_date(std::string_view text);
bool valid_hex(std::string_view text);

}  // namespace companion_package
