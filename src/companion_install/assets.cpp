/*
 * Finds an image of an installed companion in the user's store or the shipped one and returns its
 * bytes after checking them. The package is first verified as a whole through a cache kept per
 * package path for the life of the process. The store's pointer must then agree with the verified
 * file list, and the extracted file with the size and hash recorded there. The warm-up fills the
 * same cache ahead of the first request. Lookups that name a single store skip the package and
 * rely on the pointer's own list.
 */
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sha256.hpp"
#include "orvel/platform/sys.hpp"

namespace companion_install {

using Error = CompanionInstallError;

namespace {

// Tells whether a package file is still the one that was verified, without reading it. A file
// renamed into place brings another inode. The change time is included because a program can set
// the modification time back, while the system updates the change time itself.
struct Fingerprint {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Fingerprint&) const = default;
};

std::optional<Fingerprint> fingerprint(const fs::path& path) {
    struct stat st {};
    // The package file is never a link in a store; one swapped in is not looked through.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Fingerprint{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// A verification result together with all it depended on: the digest asked for, the application
// version, the trusted keys and the state of the file. If one of them differs, the result no
// longer counts.
struct VerifiedArchive {
    std::string expected_sha256;
    VerifiedCompanionPackage package;
    semver::Version app_version;
    std::map<std::string, companion_package::Ed25519PublicKey, std::less<>> trust;
    Fingerprint fingerprint;
};

// One package path's place in the cache, holding at most one result; a newer one overwrites it.
// Its mutex is separate from the map's, so a slow verification holds up only callers of the same
// path.
struct Slot {
    std::mutex mutex;
    std::optional<VerifiedArchive> entry;
};

// The map's mutex is held just for the lookup, and the shared pointer keeps the slot usable after
// that. Slots are not removed. The key is the path's text, so two spellings of one path would get
// two slots.
std::shared_ptr<Slot> slot_for(const fs::path& path) {
    // Never destroyed: the warm-up thread may still use it while the process ends.
    static auto* mutex = new std::mutex;
    static auto* archives = new std::map<std::string, std::shared_ptr<Slot>>;
    std::lock_guard lock(*mutex);
    auto& slot = (*archives)[path.string()];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

// Compares the build metadata too, which semantic versioning leaves out of its ordering: 1.2.0+a
// and 1.2.0+b rank equal there but are different here, so a cached result is not carried from one
// to the other.
bool same_version(const semver::Version& a, const semver::Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
           a.pre_release == b.pre_release && a.build == b.build;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return orvel::hex_lower(
        orvel::platform::sha256(bytes).value_or(orvel::platform::Sha256Digest{}));
}

// Only these types are served. Any other file of a package is refused even when the pointer lists
// it.
bool is_image_mime(std::string_view mime) {
    return mime == "image/webp" || mime == "image/jpeg";
}

// Checks of resolve_active_asset; `inventory` (when given) is the verified package's file list,
// which the pointer's entry must agree with.
Result<CompanionAsset> active_asset(const fs::path& store_root, std::string_view companion_id,
                                    std::string_view version, std::string_view asset_path,
                                    const VerifiedCompanionPackage* inventory) {
    // These strings become parts of paths below, so they are checked before the first directory is
    // touched.
    if (!safe_component(companion_id) || !safe_component(version) ||
        !safe_relative_path(asset_path))
        return std::unexpected(Error::CompanionAssetUnavailable);
    auto root = ORVEL_TRY(ensure_root(store_root));
    auto companions = ORVEL_TRY(ensure_child_dir(root, "companions"));
    auto companion = ORVEL_TRY(ensure_existing_child_dir(companions, companion_id));
    const auto pointer = ORVEL_TRY(read_current_pointer(companion));
    // The version asked for has to be the current one; an older version that still lies on disk is
    // not served.
    if (!pointer || pointer->schema_version != 1 || pointer->companion_id != companion_id ||
        pointer->version != version)
        return std::unexpected(Error::CompanionAssetUnavailable);
    auto entry = pointer->files.find(std::string(asset_path));
    if (entry == pointer->files.end() || !is_image_mime(entry->second.mime))
        return std::unexpected(Error::CompanionAssetUnavailable);
    if (inventory) {
        // The pointer is the store's own file; the verified package decides what is served.
        auto listed = inventory->files.find(std::string(asset_path));
        if (listed == inventory->files.end() || listed->second.mime != entry->second.mime ||
            listed->second.bytes != entry->second.bytes ||
            listed->second.sha256 != entry->second.sha256)
            return std::unexpected(Error::CompanionAssetUnavailable);
    }
    auto version_dir = ensure_existing_child_dir(companion, "version-" + std::string(version));
    if (!version_dir) return std::unexpected(Error::CompanionAssetUnavailable);
    auto extracted = ensure_existing_child_dir(*version_dir, "extracted");
    if (!extracted) return std::unexpected(Error::CompanionAssetUnavailable);
    auto file = safe_join(*extracted, asset_path);
    if (!file) return std::unexpected(Error::CompanionAssetUnavailable);
    struct stat st {};
    // Comparing the size first refuses a truncated or grown file without reading it.
    if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry->second.bytes)
        return std::unexpected(Error::CompanionAssetUnavailable);
    // The read itself refuses a link anywhere on the path.
    auto bytes = read_file_limited(*file, entry->second.bytes);
    if (!bytes) return std::unexpected(Error::CompanionAssetUnavailable);
    // The hash is taken over the buffer that is returned, so a change to the file after the read
    // cannot reach the caller.
    if (sha256_hex(*bytes) != entry->second.sha256)
        return std::unexpected(Error::CompanionAssetUnavailable);
    CompanionAsset asset;
    asset.mime = entry->second.mime;
    asset.sha256 = entry->second.sha256;
    asset.bytes = std::move(*bytes);
    return asset;
}

// Reads the pointer to learn the current version and leaves the remaining checks to active_asset.
// Without an inventory the comparison with a verified package is left out.
Result<CompanionAsset> current_asset(const fs::path& store_root, std::string_view companion_id,
                                     std::string_view asset_path,
                                     const VerifiedCompanionPackage* inventory) {
    if (!safe_component(companion_id) || !safe_relative_path(asset_path))
        return std::unexpected(Error::CompanionAssetUnavailable);
    auto root = ORVEL_TRY(ensure_root(store_root));
    auto companions = ORVEL_TRY(ensure_child_dir(root, "companions"));
    auto companion = ORVEL_TRY(ensure_existing_child_dir(companions, companion_id));
    auto pointer = ORVEL_TRY(read_current_pointer(companion));
    if (!pointer || pointer->schema_version != 1 || pointer->companion_id != companion_id)
        return std::unexpected(Error::CompanionAssetUnavailable);
    // If 1.2.0 was verified and the pointer now says 1.3.0, the request fails, because the
    // inventory in hand describes other files.
    if (inventory && inventory->version.to_string() != pointer->version)
        return std::unexpected(Error::CompanionAssetUnavailable);  // switched meanwhile
    // The pointer is read once more in there. A switch between the two reads makes the versions
    // differ, and the lookup fails instead of mixing two installations.
    return active_asset(store_root, companion_id, pointer->version, asset_path, inventory);
}

}  // namespace

// Takes the fingerprint before and after the work and stores the result only if both agree, so a
// cached result belongs to the file state that was checked. The caller gets a copy of the package
// data, which stays valid when the slot is overwritten.
Result<VerifiedCompanionPackage> verify_package_cached(const fs::path& path,
                                                       const std::string& expected_sha256,
                                                       const semver::Version& app_version,
                                                       const TrustStore& trust_store) {
    auto slot = slot_for(path);
    // Held through the whole verification: a second caller for this path waits and then finds the
    // entry instead of repeating the work.
    std::lock_guard lock(slot->mutex);
    const auto before = fingerprint(path);
    if (!before) return std::unexpected(Error::CompanionAssetUnavailable);
    // The digest is part of the comparison because the pointer can change while the package file
    // stays as it was.
    if (const auto& entry = slot->entry;
        entry && entry->fingerprint == *before && entry->expected_sha256 == expected_sha256 &&
        same_version(entry->app_version, app_version) && entry->trust == trust_store.entries())
        return entry->package;

    (void)orvel::platform::sys::fail_step("cache-verify");
    // The digest ties the file to what the pointer recorded. Checking it first spares a full
    // verification of a file that is not the expected one.
    auto digest = ORVEL_TRY(sha256_file(path));
    if (digest != expected_sha256) return std::unexpected(Error::CompanionAssetUnavailable);
    auto verified = companion_package::verify_package(path, app_version, trust_store);
    // Failures are not remembered, so a package that does not verify is checked again at the next
    // lookup.
    if (!verified) return std::unexpected(Error(verified.error()));
    (void)orvel::platform::sys::fail_step("cache-verified");
    const auto after = fingerprint(path);
    if (!after) return std::unexpected(Error::CompanionAssetUnavailable);
    // Changed while it was checked: answer this once, remember nothing.
    if (*after == *before)
        slot->entry =
            VerifiedArchive{expected_sha256, *verified, app_version, trust_store.entries(), *after};
    return std::move(*verified);
}

// Follows the pointer to the current version's package and verifies that file with the given keys.
// Errors of the directory and pointer steps are passed on, so a caller sees more than one error
// code.
Result<VerifiedCompanionPackage> verified_current_package(const fs::path& store_root,
                                                          std::string_view companion_id,
                                                          const semver::Version& app_version,
                                                          const TrustStore& trust_store) {
    if (!safe_component(companion_id)) return std::unexpected(Error::CompanionAssetUnavailable);
    auto root = ORVEL_TRY(ensure_root(store_root));
    auto companions = ORVEL_TRY(ensure_existing_child_dir(root, "companions"));
    const auto companion = ORVEL_TRY(ensure_existing_child_dir(companions, companion_id));
    auto pointer = ORVEL_TRY(read_current_pointer(companion));
    if (!pointer) return std::unexpected(Error::CompanionAssetUnavailable);
    const CurrentPointer& p = *pointer;
    // The version was read from a file on disk and is about to become part of a path.
    if (!safe_component(p.version)) return std::unexpected(Error::CompanionAssetUnavailable);
    // For version 1.2.0 this is "version-1.2.0/package.orvel-companion" in the companion's folder.
    const fs::path package = companion / ("version-" + p.version) / "package.orvel-companion";
    auto verified = verify_package_cached(package, p.package_sha256, app_version, trust_store);
    if (!verified) return verified;
    // A package can verify and still belong to another companion or version. What it says about
    // itself must match the folder and the pointer.
    if (verified->companion_id != companion_id || verified->package_id != p.package_id ||
        verified->version.to_string() != p.version)
        return std::unexpected(Error::CompanionAssetUnavailable);
    return verified;
}

// Runs the same verification as a lookup and drops the results; what counts is the entry each
// success leaves in the cache. A companion that fails does not keep the following ones from being
// tried.
void warm_verified_packages(const fs::path& data_root, const fs::path& shipped_store,
                            const semver::Version& app_version, std::stop_token stop) {
    // Each store is paired with the keys its lookups use. With other keys the cached entries would
    // not match later.
    const std::pair<const fs::path*, TrustStore> passes[] = {
        {&shipped_store, release_trust_store()}, {&data_root, native_trust_store()}};
    for (const auto& [root, trust] : passes) {
        std::error_code ec;
        fs::directory_iterator it(*root / "companions", ec);
        // A store without a readable companions folder is skipped, and the other one is still
        // warmed.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // Checked between packages, so a verification that has begun is finished first. The
            // break leaves one store only, but the next pass sees the same request at its first
            // entry.
            if (ec || stop.stop_requested()) break;
            const std::string name = it->path().filename().string();
            if (safe_component(name))
                (void)verified_current_package(*root, name, app_version, trust);
        }
    }
}

Result<CompanionAsset> resolve_effective_current_asset(const fs::path& data_root,
                                                       const fs::path& shipped_store,
                                                       const semver::Version& app_version,
                                                       std::string_view companion_id,
                                                       std::string_view asset_path) {
    return resolve_effective_current_asset(data_root, shipped_store, app_version, companion_id,
                                           asset_path, native_trust_store(), release_trust_store());
}

// The user's package wins only if it is of the same package and publisher and strictly newer, or
// if the shipped one does not verify. With 1.3.0 against a shipped 1.2.0 the user's is served;
// with 1.2.0 in both, or 1.3.0 under another publisher key, the shipped one is.
Result<CompanionAsset> resolve_effective_current_asset(
    const fs::path& data_root, const fs::path& shipped_store, const semver::Version& app_version,
    std::string_view companion_id, std::string_view asset_path, const TrustStore& user_trust,
    const TrustStore& shipped_trust) {
    auto user = verified_current_package(data_root, companion_id, app_version, user_trust);
    auto shipped =
        verified_current_package(shipped_store, companion_id, app_version, shipped_trust);
    const bool user_newer = user && shipped && user->package_id == shipped->package_id &&
                            user->publisher_name == shipped->publisher_name &&
                            user->publisher_key_id == shipped->publisher_key_id &&
                            user->version > shipped->version;
    if (user_newer || (user && !shipped))
        return current_asset(data_root, companion_id, asset_path, &*user);
    // The store is chosen by package, not by file: an image missing from the chosen package is not
    // looked for in the other store.
    if (shipped) return current_asset(shipped_store, companion_id, asset_path, &*shipped);
    return std::unexpected(Error::CompanionAssetUnavailable);
}

Result<CompanionAsset> resolve_current_asset(const fs::path& store_root,
                                             std::string_view companion_id,
                                             std::string_view asset_path) {
    return current_asset(store_root, companion_id, asset_path, nullptr);
}

// The caller names the version, yet it must still be the pointer's current one.
Result<CompanionAsset> resolve_active_asset(const fs::path& store_root,
                                            std::string_view companion_id, std::string_view version,
                                            std::string_view asset_path) {
    return active_asset(store_root, companion_id, version, asset_path, nullptr);
}

}  // namespace companion_install
