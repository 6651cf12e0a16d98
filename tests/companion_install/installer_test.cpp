// Installing package versions into stores in every state a store can be found in, failures of the
// write steps, and pruning of superseded versions.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "orvel/platform/sys.hpp"
#include "support.hpp"

namespace companion_install {
namespace {

using namespace testing;
using Error = CompanionInstallError;

// Both ids feed the expected results in fresh and already, and this one also names the folder
// below "companions", so a different test id moves the paths and the expectations together.
const std::string companion_id(pkg::test_companion_id);
const std::string package_id = "studio.tamsu.orvel.companion." + companion_id;

// A valid test package of `version`; `variant` changes a persona text (other bytes, same
// version); `night` adds a second theme.
Bytes build_package(const std::string& version, const std::string& variant, bool night) {
    // Changes go into the manifest and file map before build runs, so the archive is made from the
    // altered content and not patched afterwards.
    auto p = pkg::TestPackage::valid();
    p.manifest["version"] = version;
    // An empty variant leaves the text alone. package("1.2.3") and package("1.2.3", "Other
    // voice.") therefore share a version but not their bytes, which is the conflict the install
    // table needs.
    if (!variant.empty()) p.files["companion/persona/voice.md"] = pkg::to_bytes(variant + "\n");
    if (night) {
        // The copies are gathered apart and merged after the loop, so p.files does not change
        // while it is being iterated.
        std::map<std::string, Bytes> extra;
        for (const auto& [path, bytes] : p.files) {
            if (!path.starts_with("themes/standard/")) continue;
            // "themes/standard/" is 16 characters long, so "themes/standard/theme.json" gives
            // "theme.json" and lands at "themes/night/theme.json".
            extra["themes/night/" + path.substr(16)] = bytes;
        }
        // Assignment replaces a copied theme.json, which would still describe the standard theme.
        // It has to happen in extra, because the insert below skips keys that already exist.
        extra["themes/night/theme.json"] = pkg::to_bytes(pkg::valid_theme("night").dump());
        p.files.insert(extra.begin(), extra.end());
        // The manifest has to list the second theme as well; the cases that drop or keep a theme
        // depend on both being declared.
        p.manifest["themes"] = {"standard", "night"};
    }
    return p.build();
}

// Packages are built once per argument set and then served from a map that lives as long as the
// process. The key joins the arguments: package("1.2.3") is stored as "1.2.3||" and
// package("1.3.0", "", true) as "1.3.0||night". A new parameter must enter the key, or two
// different packages would share one entry. Callers get a copy, so changing it does not touch the
// cached bytes.
Bytes package(const std::string& version, const std::string& variant = "", bool night = false) {
    static std::map<std::string, Bytes> built;
    const std::string key = version + "|" + variant + "|" + (night ? "night" : "");
    auto it = built.find(key);
    if (it == built.end()) it = built.emplace(key, build_package(version, variant, night)).first;
    return it->second;
}

// Each Store has its own temporary directory, with the installer's data under "data" and the
// source archives beside it. Tests and table cases therefore share no state on disk and can damage
// their store freely.
class Store {
public:
    Store() {
        // gtest's fatal assertions return from the enclosing function and cannot be used in a
        // constructor, so a failed creation throws instead.
        auto made = CompanionInstaller::create(dir_.path() / "data", pkg::test_app_version(),
                                               pkg::test_trust_store());
        if (!made) throw std::runtime_error("store");
        installer_ = std::move(*made);
    }
    CompanionInstaller& installer() { return *installer_; }
    // This folder does not exist until something is installed or placed there, so entries throws
    // on a store whose first package was refused.
    fs::path companion() const { return installer_->root() / "companions" / companion_id; }
    fs::path file(const Bytes& bytes) {
        // The counter gives each source its own name, in-0, in-1 and so on, so a second install in
        // the same test does not overwrite the first source.
        const fs::path path = dir_.path() / ("in-" + std::to_string(files_++) + ".orvel-companion");
        write_bytes(path, bytes);
        return path;
    }
    // As the callers do it: lock, copy, install, delete the copy.
    Result<InstalledCompanionPackage> install(const Bytes& bytes) {
        const fs::path source = file(bytes);
        // The lock is a local that lives until the function returns, so it covers the copy, the
        // installation and the deletion of the copy.
        auto lock = installer_->lock();
        if (!lock) return std::unexpected(lock.error());
        auto copy = installer_->copy_for_install(source);
        // Nothing is deleted on this path, since no copy's path was returned. Whatever a failed
        // copy wrote has to be cleared by copy_for_install itself, which the "copy" failure case
        // checks.
        if (!copy) return std::unexpected(copy.error());
        auto result = installer_->install_archive(*copy);
        // With an error code the removal does not throw, so a failed deletion cannot hide the
        // installation's result. The tests notice a remaining copy by looking into .import-tmp.
        std::error_code ec;
        fs::remove(*copy, ec);
        return result;
    }
    // A pointer that cannot be read and one that is absent both come back as nullopt. Tests that
    // must tell them apart have to compare the install error instead.
    std::optional<std::string> current() const {
        auto pointer = read_current_pointer(companion());
        if (!pointer || !*pointer) return std::nullopt;
        return (*pointer)->version;
    }
    // Needs a store with a readable pointer, since value() throws otherwise. The edit is written
    // back with write_current_pointer, so the file stays well formed and just its content is
    // wrong. That separates these cases from the one that writes broken JSON.
    void edit_pointer(const std::function<void(CurrentPointer&)>& edit) {
        auto pointer = read_current_pointer(companion()).value().value();
        edit(pointer);
        bool replaced = false;
        ASSERT_TRUE(write_current_pointer(companion(), pointer, replaced).has_value());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(companion()))
            names.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted to compare with fixed
        // lists. Names starting with a dot are included and sort before "current.json", which lets
        // a list comparison catch staging leftovers.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Members are destroyed in reverse order, so the installer goes before the directory its store
    // lies in. Keep dir_ declared first.
    TempDir dir_;
    std::unique_ptr<CompanionInstaller> installer_;
    int files_ = 0;
};

// The last field tells whether the version was already in place: false here, true in already.
// Results are compared whole, so a test that expects fresh also fails when the installer reports
// an existing version.
InstalledCompanionPackage fresh(const std::string& version) {
    return {package_id, companion_id, version, false};
}
InstalledCompanionPackage already(const std::string& version) {
    return {package_id, companion_id, version, true};
}

// Each case brings a new store into some state, installs one more package and compares both the
// result and the version the pointer then names. A refused install must leave the pointer's
// version as it was, except where recovery has just rebuilt a lost pointer.
TEST(Install, DecidesByTheStateTheStoreIsIn) {
    const Bytes v123 = package("1.2.3"), v130 = package("1.3.0");
    struct Case {
        const char* name;
        std::function<void(Store&)> prepare;
        Bytes next;
        // Holds either the full success value or an error, so one comparison covers ids, version,
        // flag and error code.
        Result<InstalledCompanionPackage> expected;
        // nullopt stands for a pointer that is missing or cannot be read.
        std::optional<std::string> pointer_after;
    };
    const auto installed = [](std::vector<Bytes> versions) {
        // The list is captured by value because the returned function runs long after the argument
        // of installed is gone.
        return [versions](Store& s) {
            for (const Bytes& v : versions) ASSERT_TRUE(s.install(v).has_value());
        };
    };
    const Case cases[] = {
        {"fresh store", [](Store&) {}, v123, fresh("1.2.3"), "1.2.3"},
        {"same version, same bytes", installed({v123}), v123, already("1.2.3"), "1.2.3"},
        {"same version, other bytes", installed({v123}), package("1.2.3", "Other voice."),
         std::unexpected(Error::PackageVersionConflict), "1.2.3"},
        {"higher version", installed({v123}), v130, fresh("1.3.0"), "1.3.0"},
        {"lower version", installed({v130}), v123, std::unexpected(Error::PackageVersionConflict),
         "1.3.0"},
        {"higher version dropping a theme", installed({package("1.2.3", "", true)}), v130,
         std::unexpected(Error::CompanionThemeInventoryConflict), "1.2.3"},
        {"higher version keeping both themes", installed({package("1.2.3", "", true)}),
         package("1.3.0", "", true), fresh("1.3.0"), "1.3.0"},
        {"pointer lost: recovered to the highest intact version, then refused as lower",
         [&](Store& s) {
             // Two versions are on disk when the pointer disappears. Recovery must choose 1.3.0:
             // with 1.2.3 chosen, the 1.2.9 offered next would count as an upgrade and be
             // accepted.
             installed({v123, v130})(s);
             fs::remove(s.companion() / "current.json");
         },
         package("1.2.9"), std::unexpected(Error::PackageVersionConflict), "1.3.0"},
        {"pointer lost, same version again",
         [&](Store& s) {
             // 1.2.3 is lower than the recovered 1.3.0, yet it is not refused, because the same
             // bytes are already on disk. The answer is "already installed" and the pointer stays
             // on 1.3.0. In the "lower version" case above, 1.2.3 was not on disk and is a
             // conflict.
             installed({v123, v130})(s);
             fs::remove(s.companion() / "current.json");
         },
         v123, already("1.2.3"), "1.3.0"},
        {"newer version left by a crash before the pointer switch",
         [&](Store& s) {
             // Installing both and then turning the pointer back to 1.2.3 gives the state after
             // version-1.3.0 reached its final name but before the pointer followed. Installing
             // 1.3.0 again must report it as already there and still move the pointer.
             installed({v123, v130})(s);
             s.edit_pointer([&](CurrentPointer& p) {
                 // The whole pointer is rebuilt from the stored 1.2.3 package, so its file list
                 // fits that version too. The digest passed here still belongs to 1.3.0 and is
                 // replaced by the next statement.
                 p = CurrentPointer::from_verified(
                     companion_package::verify_package(
                         s.companion() / "version-1.2.3" / "package.orvel-companion",
                         pkg::test_app_version(), pkg::test_trust_store())
                         .value(),
                     p.package_sha256);
                 p.package_sha256 =
                     sha256_file(s.companion() / "version-1.2.3" / "package.orvel-companion")
                         .value();
             });
         },
         v130, already("1.3.0"), "1.3.0"},
        {"partial and superseded leftovers",
         [&](Store& s) {
             // The staging check in the loop below exempts .partial-1-2-3, because this
             // preparation made it and not the install under test.
             installed({v123})(s);
             fs::create_directory(s.companion() / ".partial-1-2-3");
             fs::create_directory(s.companion() / ".superseded-1-2-3");
         },
         v130, fresh("1.3.0"), "1.3.0"},
        {"pointer of another package",
         [&](Store& s) {
             // 1.3.0 would be a valid upgrade by version, so the refusal can come from the foreign
             // package id alone.
             installed({v123})(s);
             s.edit_pointer([](CurrentPointer& p) { p.package_id += "x"; });
         },
         v130, std::unexpected(Error::CompanionIdConflict), "1.2.3"},
        {"pointer of another schema",
         [&](Store& s) {
             // The expected pointer is still "1.2.3", so reading accepts a schema version of 2 and
             // it is the installation that refuses it.
             installed({v123})(s);
             s.edit_pointer([](CurrentPointer& p) { p.schema_version = 2; });
         },
         v130, std::unexpected(Error::CompanionInstallPointer), "1.2.3"},
        {"pointer naming a version whose folder is gone",
         [&](Store& s) {
             // A pointer naming a missing version is an error and is not recovered like a lost
             // pointer. Even the very package it names is refused.
             installed({v123})(s);
             ASSERT_TRUE(remove_dir_if_exists(s.companion() / "version-1.2.3").has_value());
         },
         v123, std::unexpected(Error::CompanionInstallPointer), "1.2.3"},
        {"pointer unreadable",
         [&](Store& s) {
             // Truncating to a single brace keeps the file present but makes it invalid JSON. It
             // must not be treated as a lost pointer, so no recovery takes place and current gives
             // nullopt.
             installed({v123})(s);
             std::ofstream(s.companion() / "current.json", std::ios::trunc) << "{";
         },
         v130, std::unexpected(Error::CompanionInstallPointer), std::nullopt},
        {"package that fails verification", [](Store&) {}, Bytes(100, 'z'),
         std::unexpected(Error(PackageError::InvalidArchive)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        c.prepare(store);
        // A fatal assertion inside prepare leaves just that lambda, so the failure has to be
        // picked up here before the case goes on with a half-prepared store.
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(store.install(c.next), c.expected);
        EXPECT_EQ(store.current(), c.pointer_after);
        // No install leaves staging trees or copies behind.
        for (const auto& name :
             fs::exists(store.companion()) ? store.entries() : std::vector<std::string>{})
            EXPECT_FALSE(name.starts_with(".partial-") && name != ".partial-1-2-3") << name;
        // Holds for refusals as well as successes, including the archive of 100 'z' bytes that
        // fails verification.
        EXPECT_TRUE(fs::is_empty(store.installer().root() / "companions" / ".import-tmp"));
    }
}

TEST(Install, PlacesAReadOnlyTreeThatMatchesThePointer) {
    Store store;
    const Bytes bytes = package("1.2.3");
    ASSERT_EQ(store.install(bytes), fresh("1.2.3"));
    const fs::path version = store.companion() / "version-1.2.3";
    EXPECT_EQ(read_text(version / "package.orvel-companion"),
              std::string(bytes.begin(), bytes.end()));
    // The installed tree must carry no write permission. Tests that damage an installed version
    // therefore have to restore write access first.
    EXPECT_FALSE(writable_anywhere(version));
    auto pointer = read_current_pointer(store.companion()).value().value();
    // package_sha256 is the digest of the archive file as a whole; the digests of single files are
    // in pointer.files.
    EXPECT_EQ(pointer.package_sha256, pkg::sha256_hex(bytes));
    const auto expected = pkg::TestPackage::valid().files;
    // Equal counts together with the lookup of each expected path below prove that the two sets
    // match, with no additional file in the pointer.
    ASSERT_EQ(pointer.files.size(), expected.size());
    for (const auto& [path, content] : expected) {
        EXPECT_EQ(read_text(version / "extracted" / path),
                  std::string(content.begin(), content.end()))
            << path;
        EXPECT_EQ(pointer.files.at(path).sha256, pkg::sha256_hex(content));
    }
    // A second identical install changes nothing at all.
    const auto before = snapshot(store.companion());
    EXPECT_EQ(store.install(bytes), already("1.2.3"));
    EXPECT_EQ(snapshot(store.companion()), before);
}

// Root writes anywhere, so the file system's own failures are brought about through the seam.
TEST(Install, AFailedWriteStepLeavesTheOldVersionCurrentAndNoStagingTree) {
    struct Case {
        const char* step;
        int fail_at;  // the n-th time the step is reached (1 = first)
        Error error;
        const char* pointer_after;
        bool new_version_kept;
    };
    // Versions built by package differ in the manifest alone, so the file count of the plain valid
    // package also fits 1.3.0.
    const int files = static_cast<int>(pkg::TestPackage::valid().files.size());
    const Case cases[] = {
        {"extract", 1, Error::InstallFailed, "1.2.3", false},
        {"extract", files, Error::InstallFailed, "1.2.3", false},  // the last file
        {"stage-rename", 1, Error::InstallFailed, "1.2.3", false},
        {"pointer-write", 1, Error::CompanionInstallPointer, "1.2.3", false},
        {"pointer-rename", 1, Error::CompanionInstallPointer, "1.2.3", false},
        // The pointer is in place; only the folder sync after it failed.
        {"pointer-sync", 1, Error::InstallFailed, "1.3.0", true},
        {"copy", 1, Error::InstallFailed, "1.2.3", false},
    };
    const Bytes v123 = package("1.2.3"), v130 = package("1.3.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.fail_at));
        Store store;
        // The first version goes in before the failure is armed, so its own steps are neither
        // counted nor broken.
        ASSERT_TRUE(store.install(v123).has_value());
        int reached = 0;
        // The counter rises just for the chosen step, because && stops at a different name. With
        // fail_at 1 the first "extract" fails; later ones make reached 2, 3 and so on, which no
        // longer match, so a step fails at most once per case.
        orvel::platform::sys::arm(orvel::platform::sys::failing_steps(
            [&](std::string_view step) { return step == c.step && ++reached == c.fail_at; }));
        auto result = store.install(v130);
        // The hook is set by a free function and not on the store, so it must be removed before
        // the second installation below.
        orvel::platform::sys::disarm();
        EXPECT_EQ(result, std::unexpected(c.error));
        EXPECT_EQ(store.current(), c.pointer_after);
        // The whole listing is compared, so a remaining .partial- folder would show up here.
        // "version-1.3.0" sorts last, which is why appending it keeps the order.
        std::vector<std::string> expected{"current.json", "version-1.2.3"};
        if (c.new_version_kept) expected.push_back("version-1.3.0");
        EXPECT_EQ(store.entries(), expected);
        EXPECT_TRUE(fs::is_empty(store.installer().root() / "companions" / ".import-tmp"));
        // The store still takes the version afterwards.
        EXPECT_EQ(store.install(v130).value().version, "1.3.0");
        EXPECT_EQ(store.current(), "1.3.0");
    }
}

TEST(Install, ABrokenInstallLockRefusesLaterInstallations) {
    Store store;
    try {
        // The exception unwinds through held, so the lock is given up by a holder that did not
        // finish. From then on lock must return an error instead of granting access to a store
        // that may be half changed.
        CompanionInstaller::InstallLock held(store.installer());
        throw std::runtime_error("holder broke off");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(store.installer().lock().error(), Error::InstallFailed);
}

// A stale copy goes when three things hold: the prefix is "preview-" or "install-", the extension
// is ".orvel-companion", and the entry is not a directory. The three entries expected to stay each
// miss exactly one of them.
TEST(Open, DeletesStaleCopiesOnlyOfItsOwnNames) {
    TempDir dir;
    const fs::path staging = dir.path() / "companions" / ".import-tmp";
    write_bytes(staging / "preview-1-2-3.orvel-companion", Bytes{1});
    write_bytes(staging / "install-1-2-3.orvel-companion", Bytes{1});
    write_bytes(staging / "keep-1-2-3.orvel-companion", Bytes{1});
    write_bytes(staging / "preview-1.txt", Bytes{1});
    fs::create_directory(staging / "install-dir-1.orvel-companion");
    // The installer is dropped at once, so the deletion has to happen within create and not at a
    // later install.
    ASSERT_TRUE(
        CompanionInstaller::create(dir.path(), pkg::test_app_version(), pkg::test_trust_store())
            .has_value());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(staging)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"install-dir-1.orvel-companion",
                                              "keep-1-2-3.orvel-companion", "preview-1.txt"}));
}

// Each block uses a new store and compares the complete folder listing after pruning, so both
// wrong deletions and wrong leftovers are seen.
TEST(Prune, RemovesOldVersionsOnlyBehindAnIntactCurrentOne) {
    const Bytes v123 = package("1.2.3"), v130 = package("1.3.0"), v140 = package("1.4.0");
    {
        Store store;
        ASSERT_TRUE(store.install(v123).has_value());
        ASSERT_TRUE(store.install(v130).has_value());
        // Pruning takes away .superseded- folders but leaves .partial- ones alone, as the listing
        // below shows.
        fs::create_directory(store.companion() / ".partial-9");
        fs::create_directory(store.companion() / ".superseded-9");
        store.installer().prune_superseded_versions();
        EXPECT_EQ(store.entries(),
                  (std::vector<std::string>{".partial-9", "current.json", "version-1.3.0"}));
    }
    {
        // A newer version than the pointer (a crash after its rename) stays.
        Store store;
        ASSERT_TRUE(store.install(v123).has_value());
        ASSERT_TRUE(store.install(v140).has_value());
        // The refusal means 1.3.0 never reaches the disk, leaving 1.2.3 and 1.4.0 for the prune to
        // judge.
        ASSERT_TRUE(store.install(v130).has_value() == false);  // lower than the current one
        // The pointer now names 1.2.3 while 1.4.0 lies beside it. Pruning must compare versions:
        // removing whatever is not current would delete 1.4.0.
        store.edit_pointer([&](CurrentPointer& p) {
            p.version = "1.2.3";
            p.package_sha256 =
                sha256_file(store.companion() / "version-1.2.3" / "package.orvel-companion")
                    .value();
        });
        store.installer().prune_superseded_versions();
        EXPECT_EQ(store.entries(),
                  (std::vector<std::string>{"current.json", "version-1.2.3", "version-1.4.0"}));
    }
    {
        // The current package altered after installation: nothing old is deleted.
        Store store;
        ASSERT_TRUE(store.install(v123).has_value());
        ASSERT_TRUE(store.install(v130).has_value());
        const fs::path current = store.companion() / "version-1.3.0";
        // Installed trees are read-only, so the folders and then the package file need write
        // permission before the byte can be appended.
        ASSERT_TRUE(make_directories_writable(current).has_value());
        fs::permissions(current / "package.orvel-companion", fs::perms::owner_write,
                        fs::perm_options::add);
        std::ofstream(current / "package.orvel-companion", std::ios::app) << "x";
        ::testing::internal::CaptureStderr();
        store.installer().prune_superseded_versions();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The pointer is still readable and names 1.3.0, but the appended byte breaks the match
        // with its digest. 1.2.3 may then be the one intact version left, so it is kept and the
        // reason goes to stderr.
        EXPECT_EQ(err, "[companion-install] " + companion_id +
                           ": old versions kept (COMPANION_INSTALL_POINTER)\n");
        EXPECT_EQ(store.entries(),
                  (std::vector<std::string>{"current.json", "version-1.2.3", "version-1.3.0"}));
    }
    {
        // Leftovers of an interrupted prune go even without a pointer.
        Store store;
        ASSERT_TRUE(store.install(v123).has_value());
        // Without a pointer there is no current version to measure against, so version-1.2.3 must
        // survive although the leftover goes.
        fs::remove(store.companion() / "current.json");
        write_bytes(store.companion() / ".superseded-7" / "x" / "y", Bytes{1});
        // The leftover is made read-only like an installed version, so the prune has to restore
        // write access before it can delete it.
        ASSERT_TRUE(lock_down_tree(store.companion() / ".superseded-7").has_value());
        store.installer().prune_superseded_versions();
        EXPECT_EQ(store.entries(), (std::vector<std::string>{"version-1.2.3"}));
    }
    {
        // A failing rename keeps the old version and is reported.
        Store store;
        ASSERT_TRUE(store.install(v123).has_value());
        ASSERT_TRUE(store.install(v130).has_value());
        // There is no counter here: each "prune-rename" step fails for as long as the hook is
        // armed.
        orvel::platform::sys::arm(orvel::platform::sys::failing_steps(
            [](std::string_view step) { return step == "prune-rename"; }));
        ::testing::internal::CaptureStderr();
        store.installer().prune_superseded_versions();
        const std::string err = ::testing::internal::GetCapturedStderr();
        orvel::platform::sys::disarm();
        EXPECT_NE(err.find("old versions kept (install_failed)"), std::string::npos) << err;
        // With its rename failed, 1.2.3 must still be complete under its own name, and no
        // .superseded- folder may appear.
        EXPECT_EQ(store.entries(),
                  (std::vector<std::string>{"current.json", "version-1.2.3", "version-1.3.0"}));
    }
}

// A file of the tree being built is swapped for a link to a folder outside the store while the
// installation runs: it is refused, and neither lock-down nor clean-up reaches through the link.
TEST(Install, AnExtractedFileSwappedForALinkIsRefusedAndNotFollowed) {
    Store store;
    ASSERT_TRUE(store.install(package("1.2.3")).has_value());
    TempDir outside;
    write_bytes(outside.path() / "precious", Bytes{42});
    // Fixed permissions give a known starting value, so a permission change made through the link
    // shows up in the comparison at the end.
    fs::permissions(outside.path(), fs::perms::owner_all);
    int reached = 0;
    // The failure hook serves as a callback here. It returns false throughout, so no step is made
    // to fail; the swap is a side effect at the third "extract" step, and the installer has to
    // discover it by itself.
    orvel::platform::sys::arm(orvel::platform::sys::failing_steps([&](std::string_view step) {
        if (step != "extract" || ++reached != 3) return false;
        for (const auto& e : fs::directory_iterator(store.companion())) {
            if (!e.path().filename().string().starts_with(".partial-")) continue;
            const fs::path first = e.path() / "extracted" / "companion" / "meta.json";
            fs::remove(first);
            // The link leads to a folder, so lock-down or recursive deletion that followed it
            // would reach "precious" too.
            fs::create_directory_symlink(outside.path(), first);
        }
        return false;
    }));
    auto result = store.install(package("1.3.0"));
    orvel::platform::sys::disarm();
    EXPECT_EQ(result, std::unexpected(Error::InstallFailed));
    EXPECT_EQ(store.current(), "1.2.3");
    EXPECT_EQ(store.entries(), (std::vector<std::string>{"current.json", "version-1.2.3"}));
    // 0x2a is 42, the byte written before the installation.
    EXPECT_EQ(read_text(outside.path() / "precious"), "\x2a");
    EXPECT_EQ(fs::status(outside.path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(outside.path() / "precious").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
}

TEST(Install, AStoreFolderSwappedForALinkIsRefused) {
    Store store;
    TempDir elsewhere;
    // The link is placed before the first install, where the installer would otherwise create the
    // companion's folder itself.
    fs::create_directory_symlink(elsewhere.path(), store.companion());
    EXPECT_EQ(store.install(package("1.2.3")), std::unexpected(Error::StorageUnavailable));
    // An error alone would not be enough: nothing may have been written through the link before
    // the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace companion_install
