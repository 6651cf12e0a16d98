#include <openssl/evp.h>
#include <sys/stat.h>

#include "internal.hpp"

namespace companion_package {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// The text after the last "." of the final component; a name whose only "." leads has none.
bool has_package_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == package_extension;
}

enum class ContentKind { Meta, Markdown, Interests, Theme, Image, None };

ContentKind kind_of(std::string_view path) {
    if (path == "companion/meta.json") return ContentKind::Meta;
    if (path == "companion/persona/core.md" || path == "companion/persona/voice.md" ||
        path == "companion/persona/compact.md")
        return ContentKind::Markdown;
    if (path == "companion/persona/interests.json") return ContentKind::Interests;
    if (path.ends_with("/appearance.md") || persona_locale_file(path)) return ContentKind::Markdown;
    if (path.ends_with("/theme.json")) return ContentKind::Theme;
    if (is_image_path(path)) return ContentKind::Image;
    return ContentKind::None;
}

// The second "/"-separated part of the path.
std::optional<std::string> theme_folder(std::string_view path) {
    const auto first = path.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = path.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto id = path.substr(first + 1, second - first - 1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

}  // namespace

Result<VerifiedPackageWithCard> verify_archive(zip::Archive& archive,
                                               const semver::Version& app_version,
                                               const TrustStore& trust_store, bool keep_card) {
    auto entry_map = inspect_archive(archive);
    if (!entry_map) return std::unexpected(entry_map.error());
    std::uint64_t budget = read_budget_bytes;

    auto manifest_bytes =
        read_entry(archive, "manifest.json", manifest_limit, PackageError::InvalidManifest, budget);
    if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
    auto signature =
        read_entry(archive, "signature.ed25519", signature_bytes, PackageError::InvalidSignature, budget);
    if (!signature) return std::unexpected(signature.error());
    if (signature->size() != signature_bytes) return std::unexpected(PackageError::InvalidSignature);

    auto manifest = parse_json<Manifest>(*manifest_bytes);
    if (!manifest) return std::unexpected(manifest.error());
    if (auto ok = validate_manifest(*manifest, app_version); !ok) return std::unexpected(ok.error());

    const auto* key = trust_store.find(manifest->publisher.key_id);
    if (!key) return std::unexpected(PackageError::UnknownPublisher);
    if (!ed25519_verify(*key, *manifest_bytes, *signature))
        return std::unexpected(PackageError::InvalidSignature);

    if (auto ok = validate_inventory(manifest->files, *entry_map); !ok) return std::unexpected(ok.error());
    std::map<std::string, const ManifestFile*> files_by_path;
    for (const auto& f : manifest->files) files_by_path.emplace(f.path, &f);
    if (auto ok = validate_content_paths(files_by_path, manifest->themes); !ok)
        return std::unexpected(ok.error());

    std::optional<Meta> meta;
    std::map<std::string, Theme> themes;
    std::map<std::string, ImageSize> image_sizes;
    std::optional<std::vector<std::uint8_t>> card;
    for (const auto& file : manifest->files) {
        const std::uint64_t limit = content_limit(file.path);
        if (file.bytes > limit)
            return std::unexpected(file.path == card_path ? PackageError::InvalidImage
                                                          : PackageError::InvalidContent);
        auto bytes = read_hashed_entry(archive, file, limit, budget);
        if (!bytes) return std::unexpected(bytes.error());
        switch (kind_of(file.path)) {
        case ContentKind::Meta: {
            auto parsed = parse_json<Meta>(*bytes);
            if (!parsed) return std::unexpected(parsed.error());
            if (auto ok = validate_meta(*parsed); !ok) return std::unexpected(ok.error());
            meta = std::move(*parsed);
            break;
        }
        case ContentKind::Markdown:
            if (auto ok = validate_markdown(*bytes, limit); !ok) return std::unexpected(ok.error());
            break;
        case ContentKind::Interests:
            if (auto ok = validate_interests(*bytes, manifest->companion_id); !ok)
                return std::unexpected(ok.error());
            break;
        case ContentKind::Theme: {
            if (starts_with_bom(*bytes)) return std::unexpected(PackageError::InvalidTheme);
            auto parsed = parse_json<Theme>(*bytes);
            if (!parsed) return std::unexpected(parsed.error());
            const auto folder = theme_folder(file.path);
            if (!folder) return std::unexpected(PackageError::InvalidTheme);
            if (auto ok = validate_theme(*parsed, *folder); !ok) return std::unexpected(ok.error());
            themes.insert_or_assign(*folder, std::move(*parsed));
            break;
        }
        case ContentKind::Image: {
            auto size = validate_image(file.path, *bytes);
            if (!size) return std::unexpected(size.error());
            image_sizes.insert_or_assign(file.path, *size);
            if (keep_card && file.path == card_path) card = std::move(*bytes);
            break;
        }
        case ContentKind::None:
            return std::unexpected(PackageError::InvalidContent);
        }
    }

    if (auto ok = validate_theme_contracts(manifest->themes, files_by_path, themes, image_sizes); !ok)
        return std::unexpected(ok.error());
    if (!meta) return std::unexpected(PackageError::InvalidMetadata);
    const auto version = semver::parse(manifest->version);
    const auto minimum = semver::parse(manifest->minimum_app_version);
    if (!version || !minimum) return std::unexpected(PackageError::InvalidManifest);

    VerifiedPackageWithCard out;
    auto& p = out.package;
    p.package_id = manifest->package_id;
    p.companion_id = manifest->companion_id;
    p.publisher_name = manifest->publisher.name;
    p.publisher_key_id = manifest->publisher.key_id;
    p.default_theme_id = manifest->default_theme_id;
    p.themes = manifest->themes;
    p.name = meta->name;
    p.temperament_default = meta->temperament_default;
    p.version = *version;
    p.minimum_app_version = *minimum;
    p.file_count = manifest->files.size();
    p.slot_defaults = {{"weekday_day", manifest->slot_defaults.weekday_day},
                       {"weekend_day", manifest->slot_defaults.weekend_day},
                       {"night", manifest->slot_defaults.night}};
    for (auto& [code, locale] : meta->locales)
        p.locales.emplace(code, LocalizedCompanionText{locale.tagline, locale.voice_samples});
    for (const auto& f : manifest->files)
        p.files.emplace(f.path, VerifiedContentFile{f.mime, f.bytes, f.sha256});
    if (keep_card) out.card = std::move(card);
    return out;
}

Result<VerifiedPackageWithCard> verify(const std::filesystem::path& path,
                                       const semver::Version& app_version,
                                       const TrustStore& trust_store, bool keep_card) {
    if (!has_package_extension(path)) return std::unexpected(PackageError::InvalidExtension);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PackageError::InvalidArchive);
    if (static_cast<std::uint64_t>(st.st_size) > max_package_file_bytes)
        return std::unexpected(PackageError::ArchiveLimit);
    auto source = zip::open_file_source(path);
    if (!source) return std::unexpected(PackageError::InvalidArchive);
    // The file may have grown since it was measured; the bound holds for what is read.
    if ((*source)->size() > max_package_file_bytes) return std::unexpected(PackageError::ArchiveLimit);
    auto archive = zip::Archive::open(std::move(*source), max_entries);
    if (!archive) return std::unexpected(PackageError::InvalidArchive);
    return verify_archive(*archive, app_version, trust_store, keep_card);
}

Result<VerifiedCompanionPackage> verify_package(const std::filesystem::path& path,
                                                const semver::Version& app_version,
                                                const TrustStore& trust_store) {
    auto result = verify(path, app_version, trust_store, false);
    if (!result) return std::unexpected(result.error());
    return std::move(result->package);
}

Result<VerifiedPackageWithCard> verify_bytes(std::span<const std::uint8_t> bytes,
                                             const semver::Version& app_version,
                                             const TrustStore& trust_store, bool keep_card) {
    if (bytes.size() > max_package_file_bytes) return std::unexpected(PackageError::ArchiveLimit);
    auto archive = zip::Archive::open(zip::memory_source(bytes), max_entries);
    if (!archive) return std::unexpected(PackageError::InvalidArchive);
    return verify_archive(*archive, app_version, trust_store, keep_card);
}

}  // namespace companion_package
