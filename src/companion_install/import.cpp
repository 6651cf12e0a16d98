/*
 * Takes a picked package from preview to installation and repairs or removes damaged
 * installations. Staging copies the file into the store, verifies the copy and keeps it under a
 * handle; confirming or discarding takes that entry out, so a handle works once. One mutex guards
 * the map of previews, while the installer's lock covers changes to installed companions. The test
 * for damage is shared by the listing, the removal and the retry of a failed import.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvel/common/try.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sys.hpp"

namespace companion_install {

using Error = CompanionInstallError;

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for every three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing zero byte after the text. It lands on the string's own
    // terminator, so no extra room is needed.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

// The version of the user's current installation of this package.
std::optional<std::string> user_version(const fs::path& store_root,
                                        const VerifiedCompanionPackage& package) {
    // Each failure here reads as "not installed", since the answer only feeds the preview. The
    // package itself is not verified, so a damaged installation can still be named.
    auto root = ensure_root(store_root);
    if (!root) return std::nullopt;
    auto companions = ensure_existing_child_dir(*root, "companions");
    if (!companions) return std::nullopt;
    auto companion = ensure_existing_child_dir(*companions, package.companion_id);
    if (!companion) return std::nullopt;
    auto pointer = read_current_pointer(*companion);
    if (!pointer || !*pointer) return std::nullopt;
    const CurrentPointer& p = **pointer;
    // The version must parse, because upgrade_from dereferences the parse result without testing
    // it.
    if (p.schema_version != 1 || p.companion_id != package.companion_id ||
        p.package_id != package.package_id || !semver::parse(p.version))
        return std::nullopt;
    return p.version;
}

// The version in use before this package: the user's installation or, when it is higher or the
// only one, the shipped one of the same package and publisher, which a newer import replaces
// just as it replaces an earlier import. Named only when the package would upgrade it.
std::optional<std::string> upgrade_from(const fs::path& store_root, const fs::path& shipped_store,
                                        const semver::Version& app_version,
                                        const VerifiedCompanionPackage& package) {
    // With 1.1.0 from the user, 1.2.0 shipped and 1.3.0 in the package, the shipped version takes
    // over and "1.2.0" is returned. If the package were 1.2.0 itself, the result would be empty.
    std::optional<std::string> installed = user_version(store_root, package);
    auto shipped = verified_current_package(shipped_store, package.companion_id, app_version,
                                            release_trust_store());
    if (shipped && shipped->package_id == package.package_id &&
        shipped->publisher_name == package.publisher_name &&
        shipped->publisher_key_id == package.publisher_key_id &&
        (!installed || *semver::parse(*installed) < shipped->version))
        installed = shipped->version.to_string();
    // Parsing cannot fail here: the text was either tested in user_version or written from a
    // parsed version.
    if (!installed || !(*semver::parse(*installed) < package.version)) return std::nullopt;
    return installed;
}

}  // namespace

// The ordered type keeps the keys in the order written here. All strings must be valid UTF-8, as
// dump throws otherwise.
std::string to_json(const CompanionPreview& preview) {
    // Started as an object so that an empty map is written as {} and not as null.
    nlohmann::ordered_json slots = nlohmann::ordered_json::object();
    for (const auto& [slot, theme] : preview.slot_defaults) slots[slot] = theme;
    nlohmann::ordered_json locales = nlohmann::ordered_json::object();
    for (const auto& [tag, locale] : preview.locales)
        locales[tag] = {{"tagline", locale.tagline}, {"voiceSamples", locale.voice_samples}};
    nlohmann::ordered_json json = {
        {"handle", preview.handle},
        {"packageId", preview.package_id},
        {"companionId", preview.companion_id},
        {"version", preview.version},
        {"archiveBytes", preview.archive_bytes},
        {"upgradeFromVersion", preview.upgrade_from_version
                                   ? nlohmann::ordered_json(*preview.upgrade_from_version)
                                   : nlohmann::ordered_json(nullptr)},
        {"publisherName", preview.publisher_name},
        {"name", preview.name},
        {"temperamentDefault", preview.temperament_default},
        {"defaultThemeId", preview.default_theme_id},
        {"themes", preview.themes},
        {"slotDefaults", std::move(slots)},
        {"locales", std::move(locales)},
        {"cardDataUrl", preview.card_data_url},
    };
    return json.dump();
}

Result<std::shared_ptr<CompanionImportState>> CompanionImportState::create(
    fs::path data_root, fs::path shipped_store, semver::Version app_version,
    TrustStore trust_store) {
    // data_root is not moved here because the state takes it below.
    auto installer = ORVEL_TRY(
        CompanionInstaller::create(data_root, std::move(app_version), std::move(trust_store)));
    // Runs before the state is handed out, so no preview or import made through it can be under
    // way.
    installer->prune_superseded_versions();
    return std::shared_ptr<CompanionImportState>(new CompanionImportState(
        std::move(data_root), std::move(shipped_store), std::move(installer)));
}

// Removes the staged files of previews that were neither confirmed nor discarded. Errors are
// ignored because nobody is left to receive them.
CompanionImportState::~CompanionImportState() {
    std::lock_guard lock(previews_mutex_);
    for (const auto& [handle, staged] : previews_) {
        std::error_code ec;
        fs::remove(staged.staged, ec);
    }
}

// Returns what the user is asked to confirm. Nothing is installed yet; the only traces are the
// staged file and its entry in previews_.
Result<CompanionPreview> CompanionImportState::stage_preview(const fs::path& picked) {
    const fs::path& root = installer_->root();
    auto companions = ORVEL_TRY(ensure_child_dir(root, "companions"));
    auto import_dir = ORVEL_TRY(ensure_child_dir(companions, ".import-tmp"));
    const fs::path staged = import_dir / ("preview-" + unique_suffix() + ".orvel-companion");
    // The later steps use this copy, so the picked file may change or disappear between preview
    // and confirmation.
    ORVEL_TRY(copy_regular_file_limited(picked, staged));
    // From here on the copy exists and no entry refers to it, so an early return has to go through
    // this to leave no file behind.
    const auto fail = [&](Error error) -> Result<CompanionPreview> {
        std::error_code ec;
        fs::remove(staged, ec);
        return std::unexpected(error);
    };

    auto verified = companion_package::verify(staged, app_version(), trust_store(), true);
    if (!verified) return fail(Error(verified.error()));
    // The preview shows the card, so a package that yields none cannot be previewed.
    if (!verified->card) return fail(Error(PackageError::InvalidImage));
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) return fail(Error::InstallFailed);
    const VerifiedCompanionPackage& package = verified->package;

    CompanionPreview preview;
    // A second suffix is drawn, so the handle is not the staged file's name.
    preview.handle = "preview-" + unique_suffix();
    preview.package_id = package.package_id;
    preview.companion_id = package.companion_id;
    preview.version = package.version.to_string();
    preview.archive_bytes = static_cast<std::uint64_t>(st.st_size);
    preview.upgrade_from_version = upgrade_from(root, shipped_store_, app_version(), package);
    preview.publisher_name = package.publisher_name;
    preview.name = package.name;
    preview.temperament_default = package.temperament_default;
    preview.default_theme_id = package.default_theme_id;
    preview.themes = package.themes;
    for (const auto& [slot, theme] : package.slot_defaults) preview.slot_defaults[slot] = theme;
    for (const auto& [tag, text] : package.locales)
        preview.locales[tag] = PreviewLocale{text.tagline, text.voice_samples};
    preview.card_data_url = "data:image/webp;base64," + base64(*verified->card);

    // Taken only now: copying and verifying can be slow and need nothing from the map.
    std::lock_guard lock(previews_mutex_);
    previews_.emplace(preview.handle, StagedPreview{staged, preview});
    return preview;
}

// Finds and erases under one lock, so of two calls with the same handle only one gets the entry.
// The caller then owns the staged file and has to remove it.
std::optional<CompanionImportState::StagedPreview> CompanionImportState::take(
    std::string_view handle) {
    std::lock_guard lock(previews_mutex_);
    auto it = previews_.find(handle);
    if (it == previews_.end()) return std::nullopt;
    StagedPreview staged = std::move(it->second);
    previews_.erase(it);
    return staged;
}

// The handle is used up at the start, whatever follows. After a failure the package has to be
// staged again.
Result<InstalledCompanionPackage> CompanionImportState::confirm_preview(std::string_view handle) {
    auto staged = take(handle);
    if (!staged) return std::unexpected(Error::CompanionPreviewNotFound);
    const auto remove_staged = [&] {
        std::error_code ec;
        fs::remove(staged->staged, ec);
    };
    auto lock = ORVEL_TRY(installer_->lock());  // the staged file stays until the next start
    // Made under the installer's lock and used for both attempts below, so a retry installs from
    // the same file as the first try.
    auto copy = installer_->copy_for_install(staged->staged);
    if (!copy) {
        remove_staged();
        return std::unexpected(copy.error());
    }
    // The conditions of the retry are evaluated from left to right, so the old entry is deleted
    // only after the error has proved to be neither a package refusal nor an identifier conflict
    // and the installation is known to be damaged. If the deletion fails, the first error is
    // returned.
    auto installed = installer_->install_archive(*copy);
    // Importing a companion's package again is how a damaged installation of it is repaired: the
    // damaged entry gives way to the verified package. A refusal of the package itself, or another
    // package claiming the companion's identifier, changes nothing.
    if (!installed && installed.error().value() >= companion_package::package_error_count &&
        installed.error() != Error::CompanionIdConflict && damaged(staged->preview.companion_id) &&
        remove_entry(staged->preview.companion_id))
        installed = installer_->install_archive(*copy);
    std::error_code ec;
    // Both files go whether the installation succeeded or not; a failed removal does not change
    // the result.
    fs::remove(*copy, ec);
    remove_staged();
    return installed;
}

// An entry is damaged when something stands under the id but does not lead to a verified package.
// Nothing at all, or a folder with neither pointer nor versions, is not damage.
bool CompanionImportState::damaged(std::string_view companion_id) const {
    // Both callers that delete ask here first, so a name that is no valid id does not reach the
    // removal.
    if (!companion_package::valid_companion_id(companion_id)) return false;
    const fs::path entry = installer_->root() / "companions" / std::string(companion_id);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return false;  // nothing installed
    // lstat does not follow links, so a link in place of the folder counts as damage even if it
    // leads to a proper one.
    if (!S_ISDIR(st.st_mode)) return true;
    auto pointer = read_current_pointer(entry);
    if (!pointer) return true;
    if (!*pointer) {
        // An empty folder is no installation; versions without a pointer are one gone astray.
        std::error_code ec;
        for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("version-")) return true;
        // A folder that cannot be listed completely counts as damaged.
        return static_cast<bool>(ec);
    }
    // Goes through the cache, so asking again about an unchanged, intact entry does not repeat the
    // verification.
    return !verified_current_package(installer_->root(), companion_id, app_version(), trust_store())
                .has_value();
}

// Takes no lock, so the list is a snapshot that an import can overtake; remove_damaged tests the
// entry again before it deletes.
std::vector<std::string> CompanionImportState::damaged_companions() const {
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder is missing, ec is set at once, the loop does not run and the list stays empty.
    for (fs::directory_iterator it(installer_->root() / "companions", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (damaged(name)) names.push_back(std::move(name));
    }
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

// Does not ask whether the entry is damaged and takes no lock. Both callers hold the installer's
// lock and have made that test.
Status CompanionImportState::remove_entry(std::string_view companion_id) const {
    auto companions = ensure_existing_child_dir(installer_->root(), "companions");
    if (!companions) return std::unexpected(Error::InstallFailed);
    // Removes whatever stands there, links included, without following any of them.
    if (auto removed = remove_dir_if_exists(*companions / std::string(companion_id)); !removed)
        return removed;
    (void)sync_directory(*companions);
    // Makes the removal last through a power loss where possible. The entry is already gone, so a
    // failed sync is not reported.
    return {};
}

// False means that nothing was removed because the entry is not damaged, which is not an error.
Result<bool> CompanionImportState::remove_damaged(std::string_view companion_id) {
    const auto lock = ORVEL_TRY(installer_->lock());  // held until the entry is gone
    // Tested under the lock, since an import may have repaired the companion after the list was
    // shown.
    if (!damaged(companion_id)) return false;
    ORVEL_TRY(remove_entry(companion_id));
    return true;
}

Status CompanionImportState::discard_preview(std::string_view handle) {
    auto staged = take(handle);
    if (!staged) return std::unexpected(Error::CompanionPreviewNotFound);
    // A file that is already gone counts as discarded. After any other error the handle is used up
    // all the same, because take has erased the entry.
    if (::unlink(staged->staged.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Error::InstallFailed);
    return {};
}

}  // namespace companion_install
