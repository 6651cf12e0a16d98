#pragma once
// Builds companion packages in memory for tests: a ZIP writer with full control over the headers
// (for hostile archives), small valid images, a fixed Ed25519 test key and a complete valid
// package.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"

namespace companion_package::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

// ---- ZIP writing ----------------------------------------------------------------------------

struct ZipEntrySpec {
    std::string name;
    Bytes data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate; any other value stores `data` as given
    std::uint16_t flags = 0;
    std::uint16_t made_by = (3u << 8) | 20;              // Unix
    std::uint32_t external_attributes = 0100644u << 16;  // regular file, 0644
    int deflate_level = 6;
    // Overrides of what the headers record (both headers unless noted).
    std::optional<std::uint32_t> crc32;
    std::optional<std::uint32_t> recorded_uncompressed;
    std::optional<std::uint32_t> recorded_compressed;
    std::optional<std::string> local_name;      // local header only
    std::optional<std::uint16_t> local_method;  // local header only
    std::optional<Bytes> compressed_data;       // replaces the compressed bytes
    bool data_descriptor = false;               // sizes in a descriptor, zero in the local header
};

struct ZipOptions {
    std::optional<std::uint16_t> recorded_count;  // entry count of the end record
    // Central directory entries pointing at the local header of an earlier entry (overlap).
    std::vector<std::pair<std::string, std::size_t>> aliases;
    std::string comment;
};

Bytes write_zip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& options = {});

// ---- Images ---------------------------------------------------------------------------------

Bytes encode_webp(int width, int height, bool alpha);
Bytes encode_jpeg(int width, int height);
// A progressive JPEG of `components` full-resolution components (up to 10, the format's most).
Bytes encode_jpeg_progressive(int width, int height, int components);
// Quality 90, as the package builder writes JPEG; `rgb` holds width * height * 3 bytes.
Bytes encode_jpeg_rgb(int width, int height, std::span<const std::uint8_t> rgb);

// ---- Signing --------------------------------------------------------------------------------

inline constexpr std::string_view test_key_id = "test-publisher";
Ed25519PublicKey test_public_key();
Bytes sign_with_test_key(std::span<const std::uint8_t> message);
TrustStore test_trust_store();
semver::Version test_app_version();  // 1.0.0
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// ---- A complete package ---------------------------------------------------------------------

inline constexpr std::string_view test_companion_id = "3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f";

struct TestPackage {
    // Content files by package path; the manifest lists them in this (byte) order.
    std::map<std::string, Bytes> files;
    nlohmann::ordered_json manifest;  // without "files"; that list is computed at build time

    // Hooks for mutations, applied in this order while building.
    std::function<void(nlohmann::ordered_json& files)> edit_file_list;
    std::function<void(std::string& manifest_text)> edit_manifest_text;  // after signing if set so
    bool edit_after_signing = false;
    std::optional<Bytes> signature;  // replaces the real signature
    std::function<void(std::vector<ZipEntrySpec>& entries)> edit_entries;
    std::uint16_t method = 8;  // of every entry

    static TestPackage valid();
    nlohmann::ordered_json file_list() const;
    Bytes build() const;
};

nlohmann::ordered_json valid_meta();
nlohmann::ordered_json valid_theme(std::string_view id);
nlohmann::ordered_json valid_interests();

// Re-signs a package's manifest with the test key: reads the archive, replaces the signature
// entry and writes the archive again (entries stored). Nullopt when the archive is not readable
// by this simple rewriter.
std::optional<Bytes> resign(std::span<const std::uint8_t> archive);

}  // namespace companion_package::testing
