#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "orvel/common/try.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sys.hpp"
// Written at build time next to the two shipped packages: the digests of the files.
#include "shipped_packages.hpp"

namespace companion_install {

using Error = CompanionInstallError;

namespace {

constexpr std::string_view shipped_minimum_app_version = "0.6.0";
constexpr std::string_view shipped_publisher = "Studio Tamsu";
constexpr std::string_view shipped_theme = "standard";

bool matches_row(const VerifiedCompanionPackage& package, const ShippedPackage& row) {
    const bool slots_standard =
        !package.slot_defaults.empty() &&
        std::all_of(package.slot_defaults.begin(), package.slot_defaults.end(),
                    [](const auto& slot) { return slot.second == shipped_theme; });
    return package.companion_id == row.companion_id && package.package_id == row.package_id &&
           package.version.to_string() == row.version &&
           package.minimum_app_version.to_string() == shipped_minimum_app_version &&
           package.publisher_name == shipped_publisher &&
           package.publisher_key_id == publisher_key_id && package.themes.size() == 1 &&
           package.themes.front() == shipped_theme && slots_standard;
}

bool already_installed(const fs::path& store_root, const ShippedPackage& row) {
    auto companions = ensure_existing_child_dir(store_root, "companions");
    if (!companions) return false;
    auto companion = ensure_existing_child_dir(*companions, row.companion_id);
    if (!companion) return false;
    auto pointer = read_current_pointer(*companion);
    if (!pointer || !*pointer) return false;
    const CurrentPointer& p = **pointer;
    return p.schema_version == 1 && p.companion_id == row.companion_id &&
           p.package_id == row.package_id && p.version == row.version &&
           p.package_sha256 == row.sha256 &&
           companion_install::is_regular_file(*companion / ("version-" + p.version) /
                                              "package.orvel-companion");
}

}  // namespace

const std::array<ShippedPackage, 2>& shipped_packages() {
    static const std::array<ShippedPackage, 2> table = {{
        {"Dorune-0.8.0.orvel-companion", "9ae5445e-2e85-43fd-a766-13ad05846967",
         "studio.tamsu.orvel.companion.9ae5445e-2e85-43fd-a766-13ad05846967", "0.8.0",
         generated::dorune_sha256},
        {"Borvanis-0.8.0.orvel-companion", "0cdaeb18-3f6e-4908-a14a-339a5c715a32",
         "studio.tamsu.orvel.companion.0cdaeb18-3f6e-4908-a14a-339a5c715a32", "0.8.0",
         generated::borvanis_sha256},
    }};
    return table;
}

namespace {

// The shipped file as the build placed it. Packaging may put a link there; the resource folder is
// the application's own, and the digest in the table decides what the file may hold.
Result<fs::path> shipped_file(const fs::path& resource_dir, const ShippedPackage& row) {
    const fs::path archive =
        resource_dir / std::string(shipped_store_name) / std::string(row.file_name);
    std::error_code ec;
    fs::path resolved = fs::canonical(archive, ec);
    if (ec) return std::unexpected(Error::InstallFailed);
    return resolved;
}

// Checks the shipped file against its row before anything in the store is touched.
Status check_shipped(const fs::path& archive, const ShippedPackage& row,
                     const semver::Version& app_version, const TrustStore& trust_store) {
    auto digest = ORVEL_TRY(sha256_file(archive));
    if (digest != row.sha256) return std::unexpected(Error::PackageVersionConflict);
    auto verified = companion_package::verify(archive, app_version, trust_store, false);
    if (!verified) return std::unexpected(Error(verified.error()));
    if (!matches_row(verified->package, row)) return std::unexpected(Error::PackageVersionConflict);
    return {};
}

Status install_shipped(CompanionInstaller& installer, const fs::path& archive) {
    const auto lock = ORVEL_TRY(installer.lock());  // held until the package is in place
    auto copy = ORVEL_TRY(installer.copy_for_install(archive));
    auto installed = installer.install_archive(copy);
    std::error_code ec;
    fs::remove(copy, ec);
    if (!installed) return std::unexpected(installed.error());
    return {};
}

// Moves `name` out of `parent` into the store's "set-aside" folder, where the latest one of each
// name stays for a look; links and whatever else stands there are moved, never followed.
Status set_aside(const fs::path& store_root, const fs::path& parent, const std::string& name) {
    auto kept = ORVEL_TRY(ensure_child_dir(store_root, "set-aside"));
    const fs::path target = kept / name;
    if (auto removed = remove_dir_if_exists(target); !removed) return removed;
    if (auto moved =
            orvel::platform::rename_no_replace(AT_FDCWD, (parent / name).c_str(), target.c_str());
        !moved && moved.error() != ENOENT)
        return std::unexpected(Error::InstallFailed);
    (void)sync_directory(parent);
    (void)sync_directory(kept);
    return {};
}

void report(std::string_view name, std::string_view what, const Error& error) {
    std::fprintf(stderr, "[companion-install] %.*s: %.*s (%.*s)\n", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(what.size()), what.data(),
                 static_cast<int>(error.code().size()), error.code().data());
}

// The store's own folders; a "companions" folder that cannot serve is set aside once.
Result<std::unique_ptr<CompanionInstaller>> open_store(const fs::path& store_root,
                                                       const semver::Version& app_version,
                                                       const TrustStore& trust_store) {
    auto installer = CompanionInstaller::create(store_root, app_version, trust_store);
    if (installer) return installer;
    auto root = ORVEL_TRY(ensure_root(store_root));
    if (auto moved = set_aside(root, root, "companions"); !moved)
        return std::unexpected(installer.error());
    report("companions", "set aside and made again", installer.error());
    return CompanionInstaller::create(store_root, app_version, trust_store);
}

}  // namespace

// The shipped store holds nothing of the user's: it is a cache of what this build ships. An entry
// that cannot take the build's package (damaged, or another build's package of the same version)
// is set aside and the package goes in again; a companion that still cannot be installed is left
// out with one line on standard error, and the start goes on with the others.
fs::path install_bundled_packages(const fs::path& data_root, const fs::path& resource_dir,
                                  const semver::Version& app_version) {
    TrustStore trust_store = release_trust_store();
    const fs::path store_root = data_root / std::string(shipped_store_name);
    auto installer = open_store(store_root, app_version, trust_store);
    if (!installer) {
        report(shipped_store_name, "shipped companions unavailable", installer.error());
        return store_root;
    }
    const fs::path& root = (*installer)->root();

    for (const ShippedPackage& row : shipped_packages()) {
        if (already_installed(root, row)) continue;
        auto archive = shipped_file(resource_dir, row);
        Status checked = archive ? check_shipped(*archive, row, app_version, trust_store)
                                 : Status(std::unexpected(archive.error()));
        if (!checked) {
            report(row.file_name, "shipped companion unavailable", checked.error());
            continue;
        }
        auto installed = install_shipped(**installer, *archive);
        if (installed) continue;
        const Error first = installed.error();
        auto companions = ensure_child_dir(root, "companions");
        if (!companions) {
            report(row.companion_id, "shipped companion unavailable", companions.error());
            continue;
        }
        if (auto moved = set_aside(root, *companions, std::string(row.companion_id)); !moved) {
            report(row.companion_id, "shipped companion unavailable", first);
            continue;
        }
        installed = install_shipped(**installer, *archive);
        if (installed)
            report(row.companion_id, "set aside and installed again", first);
        else
            report(row.companion_id, "shipped companion unavailable", installed.error());
    }
    (*installer)->prune_superseded_versions();
    return store_root;
}

}  // namespace companion_install
