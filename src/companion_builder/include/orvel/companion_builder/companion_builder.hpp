#pragma once
// The publisher's tool for companion packages: builds a signed package from a source directory
// and checks an existing one with the same verifier the application runs.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"
#include "orvel/semver/semver.hpp"

namespace companion_builder {

using Bytes = std::vector<std::uint8_t>;

// ---- Errors and the report ------------------------------------------------------------------

// One byte: 0 to 15 carry a package code unchanged, 16 to 21 are the tool's own.
class CliError {
public:
    enum Value : std::uint8_t {
        Usage = 16,
        InvalidArguments = 17,
        InvalidSource = 18,
        InvalidImage = 19,
        InvalidKey = 20,
        OutputError = 21,
    };
    static constexpr std::uint8_t count = 22;

    constexpr CliError(Value value) : value_(value) {}
    constexpr CliError(companion_package::PackageError error)
        : value_(companion_package::error_code(error)) {}
    static std::optional<CliError> from_value(std::uint8_t value);

    constexpr std::uint8_t value() const { return value_; }
    std::string_view code() const;  // "PACKAGE_INVALID_EXTENSION" ... "OUTPUT_ERROR"
    constexpr bool operator==(const CliError&) const = default;

private:
    std::uint8_t value_;
};

template <typename T>
using Result = std::expected<T, CliError>;

struct PackageReport {
    std::string package_id;
    std::string version;  // canonical semantic-version text
    std::string sha256;   // 64 lower-case hexadecimal digits of the whole file
    std::uint64_t files = 0;
    std::uint64_t themes = 0;
    std::uint64_t bytes = 0;
    bool operator==(const PackageReport&) const = default;
};

// The six "label=value" lines printed on success.
std::string report_lines(const PackageReport& report);

// ---- Keys -----------------------------------------------------------------------------------

inline constexpr std::string_view signing_key_variable = "ORVEL_COMPANION_SIGNING_KEY_HEX";

// An Ed25519 signing key. The 32-byte seed lives in wiped storage; the crypto library's key
// object is made for each signature and wipes its copy when freed.
class SigningKey {
public:
    static Result<SigningKey> from_seed(std::span<const std::uint8_t> seed);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    const companion_package::Ed25519PublicKey& public_key() const { return public_key_; }
    // Pure Ed25519 over `message`; 64 bytes.
    Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl, const companion_package::Ed25519PublicKey& pub);
    std::unique_ptr<Impl> impl_;
    companion_package::Ed25519PublicKey public_key_{};
};

Result<SigningKey> signing_key_from_environment();
Result<SigningKey> signing_key_from_hex(std::string_view hex);
// 64 hexadecimal digits that must encode a point of the curve.
Result<companion_package::Ed25519PublicKey> verifying_key_from_hex(std::string_view hex);

// ---- Source directory -----------------------------------------------------------------------

struct SourceDescriptor {
    std::uint8_t schema_version = 0;
    std::string package_id;
    std::string companion_id;
    std::string version;
    std::string minimum_app_version;
    std::string publisher_name;
    std::string publisher_key_id;
    std::string default_theme_id;
    std::vector<std::string> themes;
    std::string weekday_day;
    std::string weekend_day;
    std::string night;
};

// Package path to normalised content, ordered by the bytes of the path.
using ContentMap = std::map<std::string, Bytes>;

inline constexpr std::uint64_t descriptor_limit = 524'288;

Result<SourceDescriptor> parse_descriptor(std::span<const std::uint8_t> bytes);
Result<SourceDescriptor> read_descriptor(const std::filesystem::path& source);
Result<ContentMap> collect_content(const std::filesystem::path& source,
                                   const SourceDescriptor& descriptor);
bool allowed_source_path(std::string_view path, const std::vector<std::string>& themes);

// ---- Images ---------------------------------------------------------------------------------

// Re-encodes a JPEG (quality 90, RGB) or WebP (lossless, RGBA) chosen by the path's ending;
// sprites must carry alpha. Fails with InvalidImage.
Result<Bytes> normalize_image(std::string_view path, std::span<const std::uint8_t> content);

// ---- Manifest and archive -------------------------------------------------------------------

// The compact manifest bytes that are stored and signed.
Result<std::string> manifest_bytes(const SourceDescriptor& descriptor, const ContentMap& content);

struct ZipEntry {
    std::string name;
    std::span<const std::uint8_t> data;
};
// Deflate level 6, 1980-01-01 00:00:00, Unix mode 0644, sizes in the local headers, no comment.
Result<Bytes> write_zip(std::span<const ZipEntry> entries);

// ---- Build and verify -----------------------------------------------------------------------

Result<std::filesystem::path> temporary_output(const std::filesystem::path& output);
Result<std::string> sha256_file(const std::filesystem::path& path);

Result<PackageReport> build_package(const std::filesystem::path& source,
                                    const std::filesystem::path& output,
                                    const semver::Version& app_version, const SigningKey& key);
Result<PackageReport> verify_existing(const std::filesystem::path& package,
                                      const semver::Version& app_version, std::string_view key_id,
                                      const companion_package::Ed25519PublicKey& key);

// ---- Command line ---------------------------------------------------------------------------

std::string_view usage_text();  // five lines, without the final line feed

struct CliOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
    // The package a build made; removed again by `main` when the report cannot be delivered.
    std::optional<std::filesystem::path> made;
};
// Everything `main` does except touching the process's streams.
CliOutput run(std::span<const std::string> arguments);

}  // namespace companion_builder
