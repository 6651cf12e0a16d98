#pragma once
// The companion store: installed companion packages on disk, one directory per companion with its
// installed versions and a pointer to the current one; the installer that puts verified packages
// there crash-safely; the packages shipped with the application and the trust store.
//
// Inside a store nothing follows a symbolic link: removals, mode changes and reads go through
// directory descriptors opened without following links, so a link swapped in later cannot
// redirect them.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/companion_package/companion_package.hpp"
#include "orvel/semver/semver.hpp"

namespace companion_install {

namespace fs = std::filesystem;
using companion_package::PackageError;
using companion_package::TrustStore;
using companion_package::VerifiedCompanionPackage;

// ---- Errors ---------------------------------------------------------------------------------

// One byte: 0 to 15 carry a package code unchanged, 16 to 23 are the store's own.
class CompanionInstallError {
public:
    enum Value : std::uint8_t {
        StorageUnavailable = 16,
        InstallFailed = 17,
        CompanionIdConflict = 18,
        PackageVersionConflict = 19,
        CompanionThemeInventoryConflict = 20,
        CompanionInstallPointer = 21,
        CompanionPreviewNotFound = 22,
        CompanionAssetUnavailable = 23,
    };
    static constexpr std::uint8_t count = 24;

    constexpr CompanionInstallError(Value value) : value_(value) {}
    constexpr CompanionInstallError(PackageError error)
        : value_(companion_package::error_code(error)) {}
    static std::optional<CompanionInstallError> from_value(std::uint8_t value);

    constexpr std::uint8_t value() const { return value_; }
    // "PACKAGE_INVALID_EXTENSION" ... "storage_unavailable" ... "COMPANION_ASSET_UNAVAILABLE"
    std::string_view code() const;
    constexpr bool operator==(const CompanionInstallError&) const = default;

private:
    std::uint8_t value_;
};

template <typename T>
using Result = std::expected<T, CompanionInstallError>;
using Status = Result<void>;

// ---- The current pointer ("current.json") ---------------------------------------------------

struct PointerFile {
    std::string mime;
    std::uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const PointerFile&) const = default;
};

struct CurrentPointer {
    std::uint8_t schema_version = 1;
    std::string package_id;
    std::string companion_id;
    std::string version;
    std::string package_sha256;
    std::map<std::string, PointerFile> files;  // by package path, byte order

    static CurrentPointer from_verified(const VerifiedCompanionPackage& package,
                                        std::string package_sha256);
    // Compact JSON, keys in the order above; nullopt when the text cannot be serialised.
    std::optional<std::string> to_json() const;
    // Exactly the keys above, each once and of its type; anything else is nullopt.
    static std::optional<CurrentPointer> parse(std::string_view text);
    bool operator==(const CurrentPointer&) const = default;
};

// The pointer is our own small file; anything larger is not one.
inline constexpr std::uint64_t max_pointer_bytes = 1'048'576;
inline constexpr std::uint64_t max_package_bytes = 268'435'456;

// ---- File primitives ------------------------------------------------------------------------

std::string unique_suffix();  // "<pid>-<nanoseconds>-<counter>"
bool safe_component(std::string_view name);
bool safe_relative_path(std::string_view path);
Result<fs::path> safe_join(const fs::path& base, std::string_view relative);
Result<fs::path> ensure_root(const fs::path& root);
Result<fs::path> ensure_child_dir(const fs::path& parent, std::string_view name);
Result<fs::path> ensure_existing_child_dir(const fs::path& parent, std::string_view name);
bool is_regular_file(const fs::path& path);
Result<std::vector<std::uint8_t>> read_file_limited(const fs::path& path, std::uint64_t size);
Result<std::string> sha256_file(const fs::path& path);
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Copies a regular package file of at most 256 MiB to a new read-only file; on failure removes
// the destination only when this call created it.
Status copy_regular_file_limited(const fs::path& source, const fs::path& destination);
Status set_readonly(const fs::path& path);
Status lock_down_tree(const fs::path& dir);
Status make_directories_writable(const fs::path& dir);
Status remove_dir_if_exists(const fs::path& dir);
Status sync_directory(const fs::path& dir);
// None when there is no "current.json"; the file is opened without following a link and without
// blocking, must be a regular file of at most `max_pointer_bytes`.
Result<std::optional<CurrentPointer>> read_current_pointer(const fs::path& companion_dir);
// `replaced` turns true once the new file has taken the place of "current.json".
Status write_current_pointer(const fs::path& companion_dir, const CurrentPointer& pointer,
                             bool& replaced);

// ---- Installing -----------------------------------------------------------------------------

struct InstalledCompanionPackage {
    std::string package_id;
    std::string companion_id;
    std::string version;
    bool already_installed = false;
    bool operator==(const InstalledCompanionPackage&) const = default;
};
// {"packageId","companionId","version","alreadyInstalled"}, in this order.
std::string to_json(const InstalledCompanionPackage& installed);

struct InstalledVersion {
    VerifiedCompanionPackage package;
    std::string sha256;
};

Result<InstalledCompanionPackage> installed_or_conflict(const fs::path& version_dir,
                                                        const VerifiedCompanionPackage& package,
                                                        const std::string& digest);
Result<std::optional<InstalledVersion>> highest_installed_version(
    const fs::path& companion_dir, const semver::Version& app_version,
    const TrustStore& trust_store);

class CompanionInstaller {
public:
    // Creates the store directories and deletes stale staged and install copies.
    static Result<std::unique_ptr<CompanionInstaller>> create(const fs::path& store_root,
                                                              semver::Version app_version,
                                                              TrustStore trust_store);

    const fs::path& root() const { return root_; }
    const semver::Version& app_version() const { return app_version_; }
    const TrustStore& trust_store() const { return trust_store_; }

    // Held around copy_for_install and install_archive. A holder that left by an exception
    // breaks the lock for good: later holders get install_failed.
    class InstallLock {
    public:
        explicit InstallLock(CompanionInstaller& owner);
        ~InstallLock();
        InstallLock(const InstallLock&) = delete;
        InstallLock& operator=(const InstallLock&) = delete;

    private:
        CompanionInstaller& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_ = 0;
    };
    Result<std::unique_ptr<InstallLock>> lock();

    // A fresh read-only copy "companions/.import-tmp/install-<suffix>.orvel-companion".
    Result<fs::path> copy_for_install(const fs::path& source) const;
    Result<InstalledCompanionPackage> install_archive(const fs::path& package) const;
    // Deletes versions older than each companion's intact current one; failures go to standard
    // error, one line per companion.
    void prune_superseded_versions() const;

private:
    CompanionInstaller(fs::path root, semver::Version app_version, TrustStore trust_store)
        : root_(std::move(root)),
          app_version_(std::move(app_version)),
          trust_store_(std::move(trust_store)) {}

    fs::path root_;
    semver::Version app_version_;
    TrustStore trust_store_;
    std::mutex install_mutex_;
    bool lock_broken_ = false;  // guarded by install_mutex_
};

// ---- Shipped packages and the trust store ---------------------------------------------------

inline constexpr std::string_view publisher_key_id = "studio-tamsu-main-2026";
inline constexpr std::string_view shipped_store_name = "bundled-companions";

struct ShippedPackage {
    std::string_view file_name;
    std::string_view companion_id;
    std::string_view package_id;
    std::string_view version;
    std::string_view sha256;  // of the shipped file
};
// In the order in which they are installed.
const std::array<ShippedPackage, 2>& shipped_packages();

TrustStore native_trust_store();   // the user store's verifications
TrustStore release_trust_store();  // the shipped store's verifications

// Installs both shipped packages from `resource_dir`/bundled-companions into
// `data_root`/bundled-companions (or finds them installed) and answers that store root. The store
// is a cache of what the build ships: an entry that cannot take the shipped package is moved to
// the store's "set-aside" folder and the package installed again; a companion that still fails
// is left out, reported by one line on standard error.
fs::path install_bundled_packages(const fs::path& data_root, const fs::path& resource_dir,
                                  const semver::Version& app_version);

// ---- The import state -----------------------------------------------------------------------

struct PreviewLocale {
    std::string tagline;
    std::vector<std::string> voice_samples;
};

// What the import screen shows of a staged package.
struct CompanionPreview {
    std::string handle;
    std::string package_id;
    std::string companion_id;
    std::string version;
    std::uint64_t archive_bytes = 0;
    std::optional<std::string> upgrade_from_version;
    std::string publisher_name;
    std::string name;
    std::string temperament_default;
    std::string default_theme_id;
    std::vector<std::string> themes;
    std::map<std::string, std::string> slot_defaults;
    std::map<std::string, PreviewLocale> locales;
    std::string card_data_url;  // "data:image/webp;base64,..."
};
// camelCase keys in the order of the record above.
std::string to_json(const CompanionPreview& preview);

// The user's companion store in the data root beside the store of the shipped packages, and the
// previews staged for import. Releasing the state deletes every staged file.
class CompanionImportState {
public:
    // Opens the store in "companions" of `data_root` and prunes superseded versions.
    static Result<std::shared_ptr<CompanionImportState>> create(fs::path data_root,
                                                                fs::path shipped_store,
                                                                semver::Version app_version,
                                                                TrustStore trust_store);
    ~CompanionImportState();
    CompanionImportState(const CompanionImportState&) = delete;
    CompanionImportState& operator=(const CompanionImportState&) = delete;

    const fs::path& data_root() const { return data_root_; }
    const fs::path& shipped_store() const { return shipped_store_; }
    const semver::Version& app_version() const { return installer_->app_version(); }
    const TrustStore& trust_store() const { return installer_->trust_store(); }
    CompanionInstaller& installer() const { return *installer_; }

    // Copies the picked file into the store's import area and verifies it there.
    Result<CompanionPreview> stage_preview(const fs::path& picked);
    // Consumes the preview and installs its package; the staged file goes in every case.
    Result<InstalledCompanionPackage> confirm_preview(std::string_view handle);
    Status discard_preview(std::string_view handle);

    // The companions of the user's store whose installation cannot be used: an entry that is no
    // plain folder, an unreadable pointer, installed versions without a pointer, or a current
    // version that no longer verifies. In byte order of their identifiers.
    std::vector<std::string> damaged_companions() const;
    bool damaged(std::string_view companion_id) const;
    // Deletes a damaged companion's entry from the user's store; false (and nothing done) when
    // the companion is not damaged.
    Result<bool> remove_damaged(std::string_view companion_id);

private:
    struct StagedPreview {
        fs::path staged;
        CompanionPreview preview;
    };
    CompanionImportState(fs::path data_root, fs::path shipped_store,
                         std::unique_ptr<CompanionInstaller> installer)
        : data_root_(std::move(data_root)),
          shipped_store_(std::move(shipped_store)),
          installer_(std::move(installer)) {}
    std::optional<StagedPreview> take(std::string_view handle);
    // With the install lock held.
    Status remove_entry(std::string_view companion_id) const;

    fs::path data_root_;
    fs::path shipped_store_;
    std::unique_ptr<CompanionInstaller> installer_;
    std::mutex previews_mutex_;
    std::map<std::string, StagedPreview, std::less<>> previews_;
};

// ---- Verified packages and assets -----------------------------------------------------------

// Verifies a package file once and answers from memory while the file provably stays the same
// (device, inode, size, modification and status-change times) and the digest, application
// version and trust store asked for are the same.
Result<VerifiedCompanionPackage> verify_package_cached(const fs::path& path,
                                                       const std::string& expected_sha256,
                                                       const semver::Version& app_version,
                                                       const TrustStore& trust_store);
Result<VerifiedCompanionPackage> verified_current_package(const fs::path& store_root,
                                                          std::string_view companion_id,
                                                          const semver::Version& app_version,
                                                          const TrustStore& trust_store);
// Fills the cache for every installed companion of both stores; reports nothing. Stops between
// companions once `stop` is requested.
void warm_verified_packages(const fs::path& data_root, const fs::path& shipped_store,
                            const semver::Version& app_version, std::stop_token stop = {});

inline constexpr std::string_view asset_content_security_policy =
    "default-src 'none'; img-src 'self'; script-src 'none'; style-src 'none'";

struct CompanionAsset {
    std::string mime;    // "image/webp" or "image/jpeg"
    std::string sha256;  // as the inventory records it
    std::vector<std::uint8_t> bytes;
    std::string content_security_policy{asset_content_security_policy};
};

// One image of the companion's effective current version: the user's import when it is a newer
// version of the same package, else the shipped one, else the user's.
Result<CompanionAsset> resolve_effective_current_asset(const fs::path& data_root,
                                                       const fs::path& shipped_store,
                                                       const semver::Version& app_version,
                                                       std::string_view companion_id,
                                                       std::string_view asset_path);
// The same with the trust stores of the user's and the shipped store given.
Result<CompanionAsset> resolve_effective_current_asset(
    const fs::path& data_root, const fs::path& shipped_store, const semver::Version& app_version,
    std::string_view companion_id, std::string_view asset_path, const TrustStore& user_trust,
    const TrustStore& shipped_trust);
Result<CompanionAsset> resolve_current_asset(const fs::path& store_root,
                                             std::string_view companion_id,
                                             std::string_view asset_path);
Result<CompanionAsset> resolve_active_asset(const fs::path& store_root,
                                            std::string_view companion_id, std::string_view version,
                                            std::string_view asset_path);

// ---- Test seam ------------------------------------------------------------------------------

// Write steps ask the platform seam (`sys::fail_step`) whether to fail as the file system would;
// running as root hides most such failures otherwise. Steps: "copy", "extract", "stage-rename",
// "pointer-write", "pointer-rename", "pointer-sync", "prune-rename". The cache reports
// "cache-verify" when it verifies a package and "cache-verified" before it re-reads the file's
// fingerprint (its answer is ignored).

}  // namespace companion_install
