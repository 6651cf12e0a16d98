/*
 * Puts verified companion packages into an on-disk store and clears older versions away. An
 * installation verifies the archive, builds the version in a ".partial-" folder, renames that
 * folder to "version-<version>" and then rewrites the current pointer, so the pointer moves only
 * after the version is complete. A version counts as installed through its folder and as current
 * through the pointer; when the pointer is missing, it is rebuilt from the highest installed
 * version. Pruning works the other way round: it proves the current version intact, renames older
 * folders out of the "version-" namespace and then deletes them. Callers hold the install lock
 * from copying the source until installing ends, because leftovers are cleaned up by name alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sha256.hpp"
#include "orvel/platform/sys.hpp"
#include "zip_reader.hpp"

namespace companion_install {

using orvel::platform::open_at;
using orvel::platform::open_no_links;
using orvel::platform::UniqueFd;
using Error = CompanionInstallError;

namespace {

// Archive entries and package copies pass through a buffer of this size (64 KiB), so memory use
// does not grow with the size of a file.
constexpr std::size_t chunk_bytes = 65'536;
// Installing, pruning and pointer recovery look for the package under this name in a version
// folder. Changing it would make existing version folders count as broken:
// highest_installed_version fails on a "version-" folder without it.
constexpr std::string_view package_file = "package.orvel-companion";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

// Returns bare entry names in the unspecified order of the directory iterator, so callers must not
// depend on order. Links are listed like other entries; callers decide what each name is.
std::expected<std::vector<std::string>, Error> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(Error::InstallFailed);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(Error::InstallFailed);
        names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before the
    // check inside it can run. Without this check a listing cut short would pass for a complete
    // one.
    if (ec) return std::unexpected(Error::InstallFailed);
    return names;
}

// Uses lstat, so a symbolic link to a directory answers false, as does a path that cannot be
// examined.
bool is_directory_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes one archive entry to a new file below `extracted`, hashing while writing.
Status extract_file(companion_package::zip::Archive& archive, int extracted,
                    const std::string& path, const companion_package::VerifiedContentFile& file) {
    // The path becomes folder and file names below, so it is checked before anything is created.
    if (!safe_relative_path(path)) return std::unexpected(Error::CompanionAssetUnavailable);
    // Every folder on the way is created here and opened without following a link.
    std::vector<std::string> pieces;
    // Splits at each slash, leaving the file name as the last piece: "cards/a.webp" gives "cards"
    // and "a.webp", and "a.webp" gives just itself, in which case the folder loop below does
    // nothing.
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        pieces.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    UniqueFd holder;
    int dir = extracted;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Files of one package can share a folder, so one that already exists is fine; the open
        // that follows still has to succeed on it as a directory.
        if (::mkdirat(dir, pieces[i].c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(Error::InstallFailed);
        auto next = open_at(dir, pieces[i].c_str(), O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(Error::InstallFailed);
        // The next folder is opened relative to the current one before holder is replaced.
        // Assigning earlier would give up the descriptor that the open depends on.
        holder = std::move(*next);
        dir = holder.get();
    }
    const auto index = archive.find(path);
    if (!index || !archive.open_entry(*index)) return std::unexpected(Error::InstallFailed);
    // O_EXCL makes an existing file an error, so an entry can never overwrite one that was
    // extracted before it.
    auto out = open_at(dir, pieces.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) return std::unexpected(Error::InstallFailed);

    orvel::platform::Sha256 hash;
    if (!hash.ok()) return std::unexpected(Error::InstallFailed);
    auto reader = archive.reader(*index);
    std::vector<std::uint8_t> buffer(chunk_bytes);
    std::uint64_t total = 0;
    while (true) {
        auto got = reader.read(buffer);
        if (!got) return std::unexpected(Error::InstallFailed);
        if (*got == 0) break;
        // Guards the 64-bit sum against wrapping round, which would let an oversized entry slip
        // under the limit checked next.
        if (total + *got < total) return std::unexpected(Error::InstallFailed);
        total += *got;
        // Checked before the write, so no more than the recorded size reaches the disk however
        // much the entry unpacks to. With a recorded size of 100,000, reads of 65,536 and 34,464
        // bytes pass, and one further byte fails here.
        if (total > file.bytes) return std::unexpected(Error::InstallFailed);
        hash.update(std::span(buffer.data(), *got));
        if (orvel::platform::sys::fail_step("extract"))
            return std::unexpected(Error::InstallFailed);
        if (!orvel::platform::write_all(out->get(), std::span(buffer.data(), *got)))
            return std::unexpected(Error::InstallFailed);
    }
    const auto digest = hash.finish();
    // The loop only catches entries that are too long; the comparison of totals catches those that
    // are too short. The sync comes last, so success means that the contents match the inventory
    // and were flushed.
    if (!digest || total != file.bytes || orvel::hex_lower(*digest) != file.sha256 ||
        !orvel::platform::sync(out->get()))
        return std::unexpected(Error::InstallFailed);
    return {};
}

// Destination must not exist yet, and a link as the last part of the source path is refused. A
// failure can leave a partial file behind; stage_and_extract's caller removes the whole staging
// folder in that case.
Status copy_into(const fs::path& source, const fs::path& destination) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    auto out = open_no_links(destination, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!in || !out) return std::unexpected(Error::InstallFailed);
    std::vector<std::uint8_t> buffer(chunk_bytes);
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(Error::InstallFailed);
        if (got == 0) break;
        if (!orvel::platform::write_all(out->get(),
                                        std::span(buffer.data(), static_cast<std::size_t>(got))))
            return std::unexpected(Error::InstallFailed);
    }
    // The writing descriptor is closed first and the file flushed through a new read-only one. A
    // sync applies to the file, not to the descriptor that wrote it, so the data written above is
    // covered.
    out->reset();
    auto reopened = open_no_links(destination, O_RDONLY);
    if (!reopened || !orvel::platform::sync(reopened->get()))
        return std::unexpected(Error::InstallFailed);
    return {};
}

// Builds the version in `staging`, locks it down and moves it to `target`; `moved` turns true
// once the rename has happened.
Status stage_and_extract(const fs::path& staging, const fs::path& target, const fs::path& package,
                         const VerifiedCompanionPackage& verified, bool& moved) {
    // mkdir fails on an existing folder, so the tree is built in a folder that this call created.
    if (::mkdir(staging.c_str(), 0777) != 0) return std::unexpected(Error::InstallFailed);
    const fs::path staged_package = staging / std::string(package_file);
    if (auto copied = copy_into(package, staged_package); !copied) return copied;
    auto extracted_path = ORVEL_TRY(ensure_child_dir(staging, "extracted"));
    auto extracted = open_no_links(extracted_path, O_RDONLY | O_DIRECTORY);
    if (!extracted) return std::unexpected(Error::InstallFailed);
    {
        // Every read comes from the staged copy, never from the caller's file again.
        auto source = companion_package::zip::open_file_source(staged_package);
        if (!source) return std::unexpected(Error::InstallFailed);
        auto archive = companion_package::zip::Archive::open(std::move(*source),
                                                             companion_package::max_entries + 2);
        if (!archive) return std::unexpected(Error::InstallFailed);
        // Goes by the verified inventory, not by the archive's own listing: an entry the inventory
        // does not name is not extracted, and a named one that is missing fails the installation.
        for (const auto& [path, file] : verified.files)
            if (auto done = extract_file(*archive, extracted->get(), path, file); !done)
                return done;
    }
    if (!orvel::platform::sync(extracted->get())) return std::unexpected(Error::InstallFailed);
    // Permissions go from the inside out: the staging folder turns read-only last, once nothing
    // more has to be created in it. The tree is locked and synced before the rename, so it is
    // already finished when it appears under its final name.
    if (auto done = lock_down_tree(extracted_path); !done) return done;
    if (auto done = set_readonly(staged_package); !done) return done;
    if (auto done = set_readonly(staging); !done) return done;
    if (auto done = sync_directory(staging); !done) return done;
    // Staging and target share a parent folder, so this is a rename within one directory. It
    // refuses to replace, so a version folder that appeared in the meantime is kept and the
    // installation fails instead.
    if (orvel::platform::sys::fail_step("stage-rename") ||
        !orvel::platform::rename_no_replace(AT_FDCWD, staging.c_str(), target.c_str()))
        return std::unexpected(Error::InstallFailed);
    moved = true;
    return {};
}

// Removes what an installation or a pointer write cut short by a crash left in a companion's
// folder: staging trees and temporary pointers of this user, looked at without following a link.
// What cannot be removed now is tried again at the next installation.
void remove_leftovers(const fs::path& companion) {
    auto dir = open_no_links(companion, O_RDONLY | O_DIRECTORY);
    auto names = list_dir(companion);
    if (!dir || !names) return;
    bool removed = false;
    for (const std::string& name : *names) {
        // The prefix has 9 characters, and ".current-" with ".json" has 14, so the bare names
        // without a suffix in between do not count as leftovers.
        const bool partial = name.size() > 9 && name.starts_with(".partial-");
        const bool pointer =
            name.size() > 14 && name.starts_with(".current-") && name.ends_with(".json");
        if (!partial && !pointer) continue;
        struct stat st {};
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_uid != ::geteuid())
            continue;
        if (partial && S_ISDIR(st.st_mode))
            removed |= remove_dir_if_exists(companion / name).has_value();
        else if (pointer && S_ISREG(st.st_mode))
            removed |= ::unlinkat(dir->get(), name.c_str(), 0) == 0;
    }
    if (removed) (void)orvel::platform::sync(dir->get());
}

// The check runs one way: the next version may add themes but not drop any. Going from {a, b} to
// {a, b, c} passes, going to {a, c} fails, and a current version without themes always passes.
bool themes_kept(const VerifiedCompanionPackage& current, const VerifiedCompanionPackage& next) {
    return std::all_of(current.themes.begin(), current.themes.end(), [&](const std::string& id) {
        return std::find(next.themes.begin(), next.themes.end(), id) != next.themes.end();
    });
}

// Works in three stages: sort the folder's entries into leftovers and old versions, delete the
// leftovers, then retire the old versions once the current one has been checked. The first error
// ends the work on this companion, and what remains is left for a later run.
Status prune_companion(const fs::path& root, const std::string& name,
                       const semver::Version& app_version, const TrustStore& trust_store) {
    auto companions = ORVEL_TRY(ensure_existing_child_dir(root, "companions"));
    auto companion = ORVEL_TRY(ensure_existing_child_dir(companions, name));
    auto pointer = ORVEL_TRY(read_current_pointer(companion));
    std::optional<semver::Version> current;
    if (pointer) {
        current = semver::parse(pointer->version);
        // An unreadable version number stops here, before even leftovers are deleted, since
        // nothing could be ranked against it.
        if (!current) return std::unexpected(Error::CompanionInstallPointer);
    }
    auto names = ORVEL_TRY(list_dir(companion));
    std::vector<std::string> leftovers, old;
    for (const std::string& entry : names) {
        if (!is_directory_no_follow(companion / entry)) continue;
        if (entry.size() > 11 && entry.starts_with(".superseded-")) {
            leftovers.push_back(entry);
        } else if (current && entry.starts_with("version-")) {
            // Versions are compared as semantic versions, not as text. With 1.2.0 current,
            // "version-1.0.0" is old while "version-1.10.0" stays. Names that do not parse and
            // folders without a package file are left alone.
            auto version = semver::parse(std::string_view(entry).substr(8));
            if (version && *version < *current &&
                companion_install::is_regular_file(companion / entry / std::string(package_file)))
                old.push_back(entry);
        }
    }
    for (const std::string& entry : leftovers) {
        const auto dir = ORVEL_TRY(ensure_existing_child_dir(companion, entry));
        if (auto removed = remove_dir_if_exists(dir); !removed) return removed;
    }
    // Without a pointer there is no current version to measure against, so only the leftovers
    // above were cleared.
    if (!current || old.empty()) return {};

    // Nothing old goes before the current version is proven intact.
    const CurrentPointer& now = *pointer;
    auto current_dir = ORVEL_TRY(ensure_existing_child_dir(companion, "version-" + now.version));
    if (now.schema_version != 1 || now.companion_id != name)
        return std::unexpected(Error::CompanionInstallPointer);
    const fs::path current_package = current_dir / std::string(package_file);
    if (!companion_install::is_regular_file(current_package))
        return std::unexpected(Error::CompanionInstallPointer);
    auto digest = ORVEL_TRY(sha256_file(current_package));
    if (digest != now.package_sha256) return std::unexpected(Error::CompanionInstallPointer);
    auto verified = companion_package::verify_package(current_package, app_version, trust_store);
    if (!verified) return std::unexpected(Error(verified.error()));
    // A matching digest only shows that the file is the one the pointer recorded. The identity
    // inside the package must also agree with the folder name and the pointer before older
    // versions are given up.
    if (verified->companion_id != name || verified->package_id != now.package_id ||
        verified->version != *current)
        return std::unexpected(Error::CompanionInstallPointer);

    for (const std::string& entry : old) {
        auto dir = ORVEL_TRY(ensure_existing_child_dir(companion, entry));
        // Renaming before deleting keeps a half-deleted tree from looking like an installed
        // version, which would make highest_installed_version fail. If the deletion is cut short,
        // the next prune finds the ".superseded-" folder and finishes it. The sync in between puts
        // the new name on disk before contents start to disappear.
        const fs::path moved = companion / (".superseded-" + unique_suffix());
        if (orvel::platform::sys::fail_step("prune-rename") ||
            !orvel::platform::rename_no_replace(AT_FDCWD, dir.c_str(), moved.c_str()))
            return std::unexpected(Error::InstallFailed);
        if (auto synced = sync_directory(companion); !synced) return synced;
        if (auto removed = remove_dir_if_exists(moved); !removed) return removed;
    }
    return sync_directory(companion);
}

}  // namespace

std::string to_json(const InstalledCompanionPackage& installed) {
    // ordered_json keeps the keys in insertion order, where the plain json type would sort them.
    // dump() throws on text that is not valid UTF-8.
    return nlohmann::ordered_json{{"packageId", installed.package_id},
                                  {"companionId", installed.companion_id},
                                  {"version", installed.version},
                                  {"alreadyInstalled", installed.already_installed}}
        .dump();
}

// The same version with the same package bytes counts as already installed; the same version with
// different bytes is a conflict, so an installed version is never swapped for another build under
// its number.
Result<InstalledCompanionPackage> installed_or_conflict(const fs::path& version_dir,
                                                        const VerifiedCompanionPackage& package,
                                                        const std::string& digest) {
    auto installed = ORVEL_TRY(sha256_file(version_dir / std::string(package_file)));
    if (installed != digest) return std::unexpected(Error::PackageVersionConflict);
    return InstalledCompanionPackage{package.package_id, package.companion_id,
                                     package.version.to_string(), true};
}

// Strict on purpose of recovery: one "version-" entry that is unreadable, fails verification or
// does not match its folder name fails the whole search instead of being skipped. Entries with
// other names are ignored, and a folder without versions gives an empty result, not an error.
Result<std::optional<InstalledVersion>> highest_installed_version(
    const fs::path& companion_dir, const semver::Version& app_version,
    const TrustStore& trust_store) {
    auto names = ORVEL_TRY(list_dir(companion_dir));
    std::optional<InstalledVersion> best;
    const std::string name = companion_dir.filename().string();
    for (const std::string& entry : names) {
        if (!entry.starts_with("version-")) continue;
        auto dir = ensure_existing_child_dir(companion_dir, entry);
        if (!dir) return std::unexpected(Error::InstallFailed);
        const fs::path package = *dir / std::string(package_file);
        if (!companion_install::is_regular_file(package))
            return std::unexpected(Error::InstallFailed);
        auto verified = companion_package::verify_package(package, app_version, trust_store);
        if (!verified || verified->companion_id != name ||
            "version-" + verified->version.to_string() != entry)
            return std::unexpected(Error::InstallFailed);
        auto digest = sha256_file(package);
        if (!digest) return std::unexpected(Error::InstallFailed);
        if (best && best->package.package_id != verified->package_id)
            return std::unexpected(Error::CompanionIdConflict);
        // Semantic comparison picks 1.10.0 over 1.9.0, whatever order the entries were listed in.
        if (!best || verified->version > best->package.version)
            best = InstalledVersion{std::move(*verified), std::move(*digest)};
    }
    return best;
}

// ---- The installer ----------------------------------------------------------------------------

Result<std::unique_ptr<CompanionInstaller>> CompanionInstaller::create(const fs::path& store_root,
                                                                       semver::Version app_version,
                                                                       TrustStore trust_store) {
    auto root = ORVEL_TRY(ensure_root(store_root));
    auto companions = ORVEL_TRY(ensure_child_dir(root, "companions"));
    auto staging = ORVEL_TRY(ensure_child_dir(companions, ".import-tmp"));

    auto dir = open_no_links(staging, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(Error::InstallFailed);
    auto names = ORVEL_TRY(list_dir(staging));
    bool deleted = false;
    for (const std::string& name : names) {
        // Age is not considered: any preview or install copy counts as stale. Creating a second
        // installer on a store whose copies are still in use would therefore delete them.
        if (name.size() < 16 || !ends_with(name, ".orvel-companion") ||
            !(name.starts_with("preview-") || name.starts_with("install-")))
            continue;
        struct stat st {};
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(Error::InstallFailed);
        // Links and folders are passed over even when their name fits, whereas a regular file that
        // cannot be deleted makes creation fail.
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir->get(), name.c_str(), 0) != 0)
            return std::unexpected(Error::InstallFailed);
        deleted = true;
    }
    if (deleted && !orvel::platform::sync(dir->get())) return std::unexpected(Error::InstallFailed);
    return std::unique_ptr<CompanionInstaller>(
        new CompanionInstaller(std::move(root), std::move(app_version), std::move(trust_store)));
}

// Records how many exceptions are already in flight, so a lock taken during stack unwinding is not
// mistaken for one abandoned by an exception. With 1 at construction, only 2 or more at
// destruction break the lock.
CompanionInstaller::InstallLock::InstallLock(CompanionInstaller& owner)
    : owner_(owner), lock_(owner.install_mutex_), exceptions_(std::uncaught_exceptions()) {}

CompanionInstaller::InstallLock::~InstallLock() {
    // Leaving by an exception may have left the store half changed: no one installs after that.
    if (std::uncaught_exceptions() > exceptions_) owner_.lock_broken_ = true;
}

Result<std::unique_ptr<CompanionInstaller::InstallLock>> CompanionInstaller::lock() {
    auto held = std::make_unique<InstallLock>(*this);
    // Read only after the mutex is held, since it guards the flag. On the error path held goes out
    // of scope and releases the mutex.
    if (lock_broken_) return std::unexpected(Error::InstallFailed);
    return held;
}

Result<fs::path> CompanionInstaller::copy_for_install(const fs::path& source) const {
    auto companions = ORVEL_TRY(ensure_child_dir(root_, "companions"));
    auto staging = ORVEL_TRY(ensure_child_dir(companions, ".import-tmp"));
    const fs::path copy = staging / ("install-" + unique_suffix() + ".orvel-companion");
    ORVEL_TRY(copy_regular_file_limited(source, copy));
    return copy;
}

// Takes one of three ways: the version folder exists and only the pointer may move, the version is
// refused against the current one, or a new version is staged, renamed and made current. The
// caller holds the install lock and passes a file that does not change, since it is read for
// verification, for the digest and for the staged copy.
Result<InstalledCompanionPackage> CompanionInstaller::install_archive(
    const fs::path& package) const {
    auto verified = companion_package::verify(package, app_version_, trust_store_, false);
    if (!verified) return std::unexpected(Error(verified.error()));
    const VerifiedCompanionPackage& next = verified->package;
    auto digest = ORVEL_TRY(sha256_file(package));
    auto companions = ORVEL_TRY(ensure_child_dir(root_, "companions"));
    auto companion = ORVEL_TRY(ensure_child_dir(companions, next.companion_id));
    remove_leftovers(companion);

    std::optional<CurrentPointer> current_pointer = ORVEL_TRY(read_current_pointer(companion));
    std::optional<semver::Version> current;
    if (current_pointer) {
        if (current_pointer->schema_version != 1 ||
            current_pointer->companion_id != next.companion_id)
            return std::unexpected(Error::CompanionInstallPointer);
        if (current_pointer->package_id != next.package_id)
            return std::unexpected(Error::CompanionIdConflict);
        current = semver::parse(current_pointer->version);
        if (!current) return std::unexpected(Error::CompanionInstallPointer);
    } else {
        // A lost pointer comes back to the highest intact version before anything is decided.
        auto highest = ORVEL_TRY(highest_installed_version(companion, app_version_, trust_store_));
        if (highest) {
            if (highest->package.package_id != next.package_id)
                return std::unexpected(Error::CompanionIdConflict);
            current_pointer = CurrentPointer::from_verified(highest->package, highest->sha256);
            bool replaced = false;
            ORVEL_TRY(write_current_pointer(companion, *current_pointer, replaced));
            current = highest->package.version;
        }
    }

    const std::string target_name = "version-" + next.version.to_string();
    const fs::path target = companion / target_name;
    std::error_code ec;
    // Covers a run that ended between the rename and the pointer write. With the pointer at 1.2.0
    // and a matching folder for 1.3.0, installing 1.3.0 just moves the pointer. With the pointer
    // at 1.4.0 the same call reports 1.3.0 as already installed and leaves the pointer, so nothing
    // is downgraded.
    if (fs::exists(target, ec)) {
        auto target_dir = ensure_existing_child_dir(companion, target_name);
        if (!target_dir) return std::unexpected(Error::InstallFailed);
        auto result = installed_or_conflict(*target_dir, next, digest);
        if (!result) return result;
        if (!current || next.version > *current) {
            bool replaced = false;
            ORVEL_TRY(write_current_pointer(companion, CurrentPointer::from_verified(next, digest),
                                            replaced));
        }
        return result;
    }

    if (current) {
        // The target folder was not found above, so an equal version means that the pointer names
        // a version whose folder is gone.
        if (next.version == *current) return std::unexpected(Error::CompanionInstallPointer);
        if (next.version < *current) return std::unexpected(Error::PackageVersionConflict);
    }
    if (current_pointer) {
        const fs::path current_package =
            companion / ("version-" + current_pointer->version) / std::string(package_file);
        // Themes are compared with the installed package itself, verified afresh, because the
        // pointer does not list them. A current version that no longer verifies blocks the
        // upgrade.
        auto installed =
            companion_package::verify_package(current_package, app_version_, trust_store_);
        if (!installed) return std::unexpected(Error::CompanionInstallPointer);
        if (installed->package_id != next.package_id || !themes_kept(*installed, next))
            return std::unexpected(Error::CompanionThemeInventoryConflict);
    }

    const fs::path staging = companion / (".partial-" + unique_suffix());
    bool moved = false;
    auto staged = stage_and_extract(staging, target, package, next, moved);
    if (staged) {
        // Flushes the rename before the pointer is written, so that a pointer on disk does not
        // name a folder whose new name was lost.
        if (auto synced = sync_directory(companion); !synced) staged = synced;
    }
    bool replaced = false;
    if (staged) {
        staged =
            write_current_pointer(companion, CurrentPointer::from_verified(next, digest), replaced);
    }
    if (!staged) {
        (void)remove_dir_if_exists(staging);
        // The target is removed only if this call put it there and the pointer does not name it
        // yet. When moved is false, a folder of that name may belong to someone else; when
        // replaced is true, deleting it would leave the pointer naming nothing, so the version
        // stays although an error is returned.
        if (moved && !replaced) {
            (void)remove_dir_if_exists(target);
            (void)sync_directory(companion);
        }
        return std::unexpected(staged.error());
    }
    return InstalledCompanionPackage{next.package_id, next.companion_id, next.version.to_string(),
                                     false};
}

void CompanionInstaller::prune_superseded_versions() const {
    std::error_code ec;
    fs::directory_iterator it(root_ / "companions", ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    // Sorting makes the order of work and of the error lines independent of the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!safe_component(name) || !is_directory_no_follow(root_ / "companions" / name)) continue;
        // Each companion is handled on its own, so a failure in one is reported and the next is
        // still pruned.
        if (auto pruned = prune_companion(root_, name, app_version_, trust_store_); !pruned) {
            std::fprintf(stderr, "[companion-install] %s: old versions kept (%s)\n", name.c_str(),
                         std::string(pruned.error().code()).c_str());
        }
    }
}

}  // namespace companion_install
