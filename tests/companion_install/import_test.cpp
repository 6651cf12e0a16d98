// Import previews (stage, confirm, discard, release), the cache of verified packages and the
// lookup of a companion's pictures across the user's and the shipped store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <atomic>
#include <cctype>
#include <future>
#include <thread>
#include <utility>

#include "orvel/companion_builder/companion_builder.hpp"
#include "orvel/platform/sys.hpp"
#include "support.hpp"

namespace companion_install {
namespace {

using namespace testing;
using Error = CompanionInstallError;

// The id comes from the package fixture, so the folders, pointers and lookups built from it below
// name the same companion as the packages the tests build.
const std::string companion_id(pkg::test_companion_id);
const std::string package_id = "studio.tamsu.orvel.companion." + companion_id;
const std::string card = "companion/presentation/card.webp";

// A card of the required size in one flat shade, so that stores can be told apart by it.
Bytes card_image(int shade) {
    // Each pixel takes 4 bytes, 768 * 1344 * 4 = 4128768 in all, and starts as opaque white. The
    // loop steps by 4 and so changes only the first channel; the other two colours and alpha stay
    // at 255.
    std::vector<std::uint8_t> rgba(768 * 1344 * 4, 255);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = static_cast<std::uint8_t>(shade);
    std::uint8_t* out = nullptr;
    // Lossless encoding matters because card_shade_of() encodes the shade again and compares the
    // resulting bytes. The stride is one row in bytes, 768 * 4 = 3072. The encoder allocates the
    // output, so it is copied into the vector and then given back with WebPFree.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 768, 1344, 768 * 4, &out);
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

// Packages of the test publisher; `shade` gives the card its own bytes (same version possible).
Bytes package(const std::string& version, int shade = -1) {
    // Encoding a card and building a package is costly, so each combination is built once per
    // process and returned as a copy. The key for version 1.2.3 without a shade is "1.2.3|-1". The
    // map has no lock, so call this from one thread only.
    static std::map<std::string, Bytes> built;
    const std::string key = version + "|" + std::to_string(shade);
    if (auto it = built.find(key); it != built.end()) return it->second;
    auto p = pkg::TestPackage::valid();
    p.manifest["version"] = version;
    // A negative shade keeps the card that the fixture brings along; 0 is already a shade of its
    // own.
    if (shade >= 0) p.files[card] = card_image(shade);
    return built.emplace(key, p.build()).first->second;
}

// Returning the path lets a caller write the file and stage it in a single expression.
fs::path write_package(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    write_bytes(dir / name, bytes);
    return dir / name;
}

// Goes through the installer directly, without a preview: write the source file, let the installer
// copy it, install the copy. The store root may be the user's or the shipped one, which is how the
// tests below fill either store.
Status install_into(const fs::path& store_root, const Bytes& bytes) {
    auto installer =
        CompanionInstaller::create(store_root, pkg::test_app_version(), pkg::test_trust_store());
    if (!installer) return std::unexpected(installer.error());
    // The suffix keeps the sources of repeated installations into the same root apart.
    const fs::path source = store_root / ("src-" + unique_suffix() + ".orvel-companion");
    write_bytes(source, bytes);
    auto copy = (*installer)->copy_for_install(source);
    if (!copy) return std::unexpected(copy.error());
    auto installed = (*installer)->install_archive(*copy);
    // Both temporary files go before the result is looked at, so a refused installation does not
    // leave them in the store root either.
    fs::remove(*copy);
    fs::remove(source);
    if (!installed) return std::unexpected(installed.error());
    return {};
}

// The shipped store lies below the same root and stays empty in the tests that use this helper, so
// only the user's store can supply an installed version. value() throws if the state cannot be
// created, which fails the test at once.
std::shared_ptr<CompanionImportState> state_in(const fs::path& root) {
    return CompanionImportState::create(root, root / "bundled-companions", pkg::test_app_version(),
                                        pkg::test_trust_store())
        .value();
}

// The iterator throws when the folder is missing, so an empty list also proves that the folder
// itself exists. The order of the names is unspecified; callers pick a name by index only while a
// single file is staged.
std::vector<std::string> staged_files(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "companions" / ".import-tmp"))
        names.push_back(e.path().filename());
    return names;
}

// ---- Previews ---------------------------------------------------------------------------------

TEST(Preview, StagesAVerifiedCopyAndDescribesIt) {
    TempDir dir;
    auto state = state_in(dir.path());
    const Bytes bytes = package("1.2.3");
    auto preview = state->stage_preview(write_package(dir.path(), "pick.orvel-companion", bytes));
    ASSERT_TRUE(preview.has_value()) << preview.error().code();
    EXPECT_TRUE(preview->handle.starts_with("preview-"));
    EXPECT_EQ(preview->package_id, package_id);
    EXPECT_EQ(preview->version, "1.2.3");
    EXPECT_EQ(preview->archive_bytes, bytes.size());
    // Nothing is installed in this fresh root, so there is no version to upgrade from.
    EXPECT_FALSE(preview->upgrade_from_version.has_value());
    EXPECT_EQ(preview->name, "Mira Vale");
    EXPECT_EQ(preview->themes, std::vector<std::string>{"standard"});
    const std::string prefix = "data:image/webp;base64,";
    ASSERT_TRUE(preview->card_data_url.starts_with(prefix));
    const std::string encoded = preview->card_data_url.substr(prefix.size());
    Bytes decoded(encoded.size());
    // EVP_DecodeBlock returns a multiple of 3 and counts the padding as zero bytes. A card of 100
    // bytes would be encoded as 136 characters and decoded as 102 bytes, hence the check for at
    // least the card's size and a comparison of just that many bytes. Malformed input gives -1 and
    // fails the same check.
    const int n =
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    const Bytes card_bytes = pkg::TestPackage::valid().files.at(card);
    ASSERT_GE(n, static_cast<int>(card_bytes.size()));
    EXPECT_TRUE(std::equal(card_bytes.begin(), card_bytes.end(), decoded.begin()));
    const auto staged = staged_files(dir.path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].starts_with("preview-"));
    // The name on disk shares the prefix with the handle but is not derived from it by adding the
    // extension, so the holder of a handle cannot work out the path of the staged file.
    EXPECT_NE(staged[0], preview->handle + ".orvel-companion");

    // The JSON is compared as text, so these checks also fix the order of the keys and the absence
    // of spaces. A missing upgrade version must appear as an explicit null and not be left out.
    const std::string json = to_json(*preview);
    EXPECT_TRUE(json.starts_with(R"({"handle":")")) << json;
    EXPECT_NE(json.find(R"("upgradeFromVersion":null,"publisherName":"Test Studio")"),
              std::string::npos);
    EXPECT_NE(
        json.find(
            R"("slotDefaults":{"night":"standard","weekday_day":"standard","weekend_day":"standard"})"),
        std::string::npos);
    EXPECT_NE(json.find(R"("de":{"tagline":)"), std::string::npos);
}

TEST(Preview, RefusedPicksLeaveNothingStaged) {
    TempDir dir;
    auto state = state_in(dir.path());
    auto broken = pkg::TestPackage::valid();
    // Only the signature is replaced, the rest of the package stays valid, so the refusal can be
    // pinned to the signature check.
    broken.signature = Bytes(64, 0);
    // The first file holds a valid package and is refused for the upper-case extension alone. The
    // missing file is reported as a failed installation, not as a package error, because there is
    // no content to judge.
    const std::pair<fs::path, Error> cases[] = {
        {write_package(dir.path(), "upper.ORVEL-COMPANION", package("1.2.3")),
         Error(PackageError::InvalidExtension)},
        {write_package(dir.path(), "signed-badly.orvel-companion", broken.build()),
         Error(PackageError::InvalidSignature)},
        {write_package(dir.path(), "junk.orvel-companion", Bytes(500, 'j')),
         Error(PackageError::InvalidArchive)},
        {dir.path() / "missing.orvel-companion", Error::InstallFailed},
    };
    // One state serves all cases in turn, so a refused pick must also leave the state usable for
    // the next one.
    for (const auto& [path, error] : cases) {
        EXPECT_EQ(state->stage_preview(path).error(), error) << path;
        EXPECT_TRUE(staged_files(dir.path()).empty()) << path;
    }
}

// A pick is copied only up to 256 MiB: a larger file is refused before a byte is copied, and one
// that grows past the limit while it is copied is refused as well. Exactly the limit is copied and
// then judged by the verification.
TEST(Preview, APickIsCopiedOnlyUpTo256MiB) {
    TempDir dir;
    auto state = state_in(dir.path());
    struct Case {
        const char* name;
        std::uint64_t size;
        // When set, one byte is appended to the picked file at the moment the copy begins, after
        // its size was still within the limit.
        bool grows;
        Error error;
        // Whether the copy step has to be reached at all; this separates a refusal by the size up
        // front from one during or after the copy.
        bool copied;
    };
    const Case cases[] = {
        {"exactly the limit", max_package_bytes, false, Error(PackageError::InvalidArchive), true},
        {"one byte more", max_package_bytes + 1, false, Error::InstallFailed, false},
        {"grows by one byte while copied", max_package_bytes, true, Error::InstallFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path picked = dir.path() / "big.orvel-companion";
        // The file is created anew for each case, since the growing case changes its length.
        // resize_file fills it with zero bytes, which is no archive; that is why a pick of exactly
        // the limit ends in InvalidArchive once it has been copied.
        fs::remove(picked);
        std::ofstream(picked).close();
        fs::resize_file(picked, c.size);
        bool copying = false;
        // The hook is used to watch and not to fail: it returns false for each step. std::exchange
        // lets the byte be appended at the first "copy" step only, however often that step is
        // reported, and it stands before the test of c.grows so that copying is recorded in the
        // other cases too.
        orvel::platform::sys::arm(orvel::platform::sys::failing_steps([&](std::string_view step) {
            if (step == "copy" && !std::exchange(copying, true) && c.grows)
                std::ofstream(picked, std::ios::app) << 'x';
            return false;
        }));
        auto preview = state->stage_preview(picked);
        // Disarmed before the first assertion, because a failing ASSERT leaves the function while
        // the hook still refers to local variables.
        orvel::platform::sys::disarm();
        ASSERT_FALSE(preview.has_value());
        EXPECT_EQ(preview.error(), c.error) << preview.error().code();
        EXPECT_EQ(copying, c.copied);
        EXPECT_TRUE(staged_files(dir.path()).empty());
    }
}

TEST(Preview, NamesTheInstalledVersionOnlyForAnUpgrade) {
    TempDir dir;
    ASSERT_TRUE(install_into(dir.path(), package("1.2.3")).has_value());
    auto state = state_in(dir.path());
    // With 1.2.3 installed, only 1.3.0 is higher and names it. The same and a lower version can
    // still be previewed but report no upgrade. No preview is confirmed in the loop, so the
    // installed version is the same for each case.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"1.3.0", "1.2.3"}, {"1.2.3", std::nullopt}, {"1.0.0", std::nullopt}};
    for (const auto& [version, expected] : cases) {
        auto preview = state->stage_preview(
            write_package(dir.path(), "p" + version + ".orvel-companion", package(version)));
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->upgrade_from_version, expected) << version;
    }
}

// A newer version of a shipped companion is an upgrade of the shipped one, as of any import.
TEST(Preview, ANewerVersionOfAShippedCompanionUpgradesIt) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const semver::Version app = *semver::parse("1.0.1");
    // Installs the shipped packages first and returns the root of their store, which the state and
    // the lookups below receive as the shipped side.
    const fs::path shipped =
        install_bundled_packages(data, fs::path(SHIPPED_COMPANIONS_DIR).parent_path(), app);
    // The first row has to be Dorune, since the ids are taken from the row while the sources come
    // from the folder of that name.
    const auto& dorune = shipped_packages()[0];
    // The sources are copied so that the version can be changed without touching the build tree.
    const fs::path source = dir.path() / "Dorune";
    fs::copy(fs::path(SHIPPED_WORK_DIR) / "Dorune", source, fs::copy_options::recursive);
    {
        std::string descriptor = read_text(source / "package.source.json");
        const auto at = descriptor.find("\"0.8.0\"");
        ASSERT_NE(at, std::string::npos);
        // Both version strings are 7 characters long with their quotes, so replacing 7 characters
        // swaps exactly the version that was found.
        descriptor.replace(at, 7, "\"0.9.0\"");
        std::ofstream(source / "package.source.json", std::ios::trunc) << descriptor;
    }
    std::string seed = read_text(fs::path(SHIPPED_WORK_DIR) / "throwaway-signing-key.hex");
    while (!seed.empty() && std::isspace(static_cast<unsigned char>(seed.back()))) seed.pop_back();
    auto key = companion_builder::signing_key_from_hex(seed);
    ASSERT_TRUE(key.has_value()) << "the build tree's signing key";
    const fs::path picked = dir.path() / "Dorune-0.9.0.orvel-companion";
    ASSERT_TRUE(companion_builder::build_package(source, picked, *semver::parse("0.6.0"), *key)
                    .has_value());

    // This state checks against the native trust store instead of the test publisher's, so the
    // package built above has to be signed with a key which that store accepts.
    auto state = CompanionImportState::create(data, shipped, app, native_trust_store()).value();
    auto preview = state->stage_preview(picked);
    ASSERT_TRUE(preview.has_value()) << preview.error().code();
    // No import exists yet, so 0.8.0 can only come from the shipped store.
    EXPECT_EQ(preview->upgrade_from_version, "0.8.0");
    EXPECT_EQ(state->confirm_preview(preview->handle).value(),
              (InstalledCompanionPackage{std::string(dorune.package_id),
                                         std::string(dorune.companion_id), "0.9.0", false}));
    // The pictures now come from the import; the same version again is no upgrade.
    auto served = resolve_effective_current_asset(data, shipped, app, dorune.companion_id, card);
    ASSERT_TRUE(served.has_value());
    auto imported = resolve_current_asset(data, dorune.companion_id, card);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(served->sha256, imported->sha256);
    // After the confirmation the import at 0.9.0 is the version in effect, and an equal version
    // does not count as an upgrade.
    EXPECT_EQ(state->stage_preview(picked).value().upgrade_from_version, std::nullopt);
}

// An import into a companion's folder clears what an interrupted installation or pointer write
// left there; links and what is not of the expected kind stay untouched.
TEST(Preview, AConfirmedImportClearsLeftoversOfACrashInItsCompanionsFolder) {
    TempDir dir;
    ASSERT_TRUE(install_into(dir.path(), package("1.2.3")).has_value());
    const fs::path companion = dir.path() / "companions" / companion_id;
    // Plays an installation that stopped halfway: a staging folder with some extracted files and a
    // truncated package.
    const fs::path staging = companion / ".partial-41-17-0";
    write_bytes(staging / "extracted" / "companion" / "meta.json", pkg::to_bytes("{}"));
    write_bytes(staging / "package.orvel-companion", pkg::to_bytes("half"));
    // The tree is locked down as an installation does it, so the cleanup has to cope with folders
    // that it cannot simply empty.
    ASSERT_TRUE(lock_down_tree(staging).has_value());
    // A pointer write that stopped early leaves a temporary file with cut-off JSON; its content
    // must not matter to the cleanup.
    write_bytes(companion / ".current-41-18-1.json", pkg::to_bytes("{\"schema"));
    write_bytes(dir.path() / "outside" / "keep.txt", pkg::to_bytes("keep"));
    // The link carries the name of a staging folder but leads out of the store. A cleanup that
    // followed it would delete keep.txt, which is checked at the end.
    fs::create_directory_symlink(dir.path() / "outside", companion / ".partial-41-19-2");
    // Here the name fits a temporary pointer file, but the entry is a folder, so it has to stay.
    fs::create_directory(companion / ".current-41-20-3.json");

    auto state = state_in(dir.path());
    auto preview =
        state->stage_preview(write_package(dir.path(), "p.orvel-companion", package("1.3.0")));
    ASSERT_TRUE(preview.has_value());
    ASSERT_TRUE(state->confirm_preview(preview->handle).has_value());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(companion)) names.insert(e.path().filename());
    // The staging folder and the cut-off pointer are gone, the link and the oddly named folder
    // remain, and the earlier version keeps its folder next to the new one.
    EXPECT_EQ(names, (std::set<std::string>{".current-41-20-3.json", ".partial-41-19-2",
                                            "current.json", "version-1.2.3", "version-1.3.0"}));
    EXPECT_EQ(read_text(dir.path() / "outside" / "keep.txt"), "keep");
}

TEST(Preview, AHandleIsUsedOnceAndItsFileAlwaysGoes) {
    TempDir dir;
    auto state = state_in(dir.path());
    const fs::path picked = write_package(dir.path(), "pick.orvel-companion", package("1.2.3"));
    // Confirm, then confirm and discard again.
    auto first = state->stage_preview(picked).value();
    EXPECT_EQ(state->confirm_preview(first.handle).value(),
              (InstalledCompanionPackage{package_id, companion_id, "1.2.3", false}));
    // The first confirmation used up the handle, so a second confirmation and a discard are
    // answered alike: the preview is not known.
    EXPECT_EQ(state->confirm_preview(first.handle).error(), Error::CompanionPreviewNotFound);
    EXPECT_EQ(state->discard_preview(first.handle).error(), Error::CompanionPreviewNotFound);
    EXPECT_TRUE(staged_files(dir.path()).empty());
    // The same file again is already installed.
    auto again = state->stage_preview(picked).value();
    // Installing the same package twice is a success with a flag, not an error, and the handle is
    // used up as before.
    EXPECT_TRUE(state->confirm_preview(again.handle).value().already_installed);
    // Discard, also after the file went meanwhile.
    auto discarded = state->stage_preview(picked).value();
    EXPECT_TRUE(state->discard_preview(discarded.handle).has_value());
    EXPECT_TRUE(staged_files(dir.path()).empty());
    auto gone = state->stage_preview(picked).value();
    // Taking the first name is enough, because the earlier handles were used up and their files
    // removed. The discard must then succeed although there is nothing left to delete.
    fs::remove(dir.path() / "companions" / ".import-tmp" / staged_files(dir.path()).at(0));
    EXPECT_TRUE(state->discard_preview(gone.handle).has_value());
    // A staged file changed on disk before the confirmation fails its verification there.
    auto changed =
        state->stage_preview(write_package(dir.path(), "p2.orvel-companion", package("1.3.0")))
            .value();
    const fs::path staged =
        dir.path() / "companions" / ".import-tmp" / staged_files(dir.path()).at(0);
    // Write permission for the owner is added first, since the stream below has to open the staged
    // file for writing.
    fs::permissions(staged, fs::perms::owner_write, fs::perm_options::add);
    {
        // Opening for reading and writing keeps the content, so a single byte in the middle is
        // overwritten and the size stays the same.
        std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(staged) / 2));
        f.put('\x01');
    }
    auto result = state->confirm_preview(changed.handle);
    ASSERT_FALSE(result.has_value());
    // Any package error will do, as it depends on where the changed byte lands which check notices
    // it. Package errors have the values below package_error_count, which tells them from errors
    // of the installation itself.
    EXPECT_LT(result.error().value(), companion_package::package_error_count)
        << result.error().code();
    // A failed confirmation uses up the handle just like a successful one, and its staged file is
    // removed.
    EXPECT_EQ(state->confirm_preview(changed.handle).error(), Error::CompanionPreviewNotFound);
    EXPECT_TRUE(staged_files(dir.path()).empty());
    // The pointer still names the version confirmed at the start; the refused 1.3.0 did not reach
    // it.
    EXPECT_EQ(read_current_pointer(dir.path() / "companions" / companion_id).value()->version,
              "1.2.3");
}

TEST(Preview, ReleasingTheStateDeletesOpenPreviewsAndTheNextStartTheRest) {
    TempDir dir;
    const fs::path picked = write_package(dir.path(), "pick.orvel-companion", package("1.2.3"));
    {
        // The block ends the life of the only reference to the state, and that release is what has
        // to delete the files. Staging the same pick twice gives two independent previews with a
        // file each.
        auto state = state_in(dir.path());
        ASSERT_TRUE(state->stage_preview(picked).has_value());
        ASSERT_TRUE(state->stage_preview(picked).has_value());
        EXPECT_EQ(staged_files(dir.path()).size(), 2u);
    }
    EXPECT_TRUE(staged_files(dir.path()).empty());
    // A run that ended without releasing its state: the next start clears its files.
    write_bytes(dir.path() / "companions" / ".import-tmp" / "preview-1-2-3.orvel-companion",
                Bytes{1});
    auto state = state_in(dir.path());
    EXPECT_TRUE(staged_files(dir.path()).empty());
    // A file name from an earlier run is not a handle: the new state knows only the previews it
    // staged itself.
    EXPECT_EQ(state->confirm_preview("preview-1-2-3").error(), Error::CompanionPreviewNotFound);
}

// ---- The cache --------------------------------------------------------------------------------

struct VerifyCounter {
    // Atomic because the hook runs on the threads that verify, and a test below starts two of
    // them.
    std::atomic<int> verifications{0};
    // Runs after a verification has finished but before its caller gets the answer, which lets a
    // test change the file in just that gap.
    std::function<void()> after_verify;
    VerifyCounter() {
        // The hook holds a pointer to this object, so the destructor has to disarm it. It returns
        // false for each step and so counts without making one fail.
        orvel::platform::sys::arm(
            orvel::platform::sys::failing_steps([this](std::string_view step) {
                if (step == "cache-verify") ++verifications;
                if (step == "cache-verified" && after_verify) after_verify();
                return false;
            }));
    }
    ~VerifyCounter() { orvel::platform::sys::disarm(); }
};

TEST(Cache, VerifiesOncePerUnchangedFileAndAgainAfterAnyChange) {
    TempDir dir;
    ASSERT_TRUE(install_into(dir.path(), package("1.2.3")).has_value());
    const fs::path file =
        dir.path() / "companions" / companion_id / "version-1.2.3" / "package.orvel-companion";
    const auto app = pkg::test_app_version();
    const auto trust = pkg::test_trust_store();
    // Asks with the same root, companion, application version and trust store each time, so that
    // only a change of the file can cause another verification.
    auto current = [&] { return verified_current_package(dir.path(), companion_id, app, trust); };
    VerifyCounter counter;

    // Two requests at once: one verification, the other waits for it and hits.
    auto a = std::async(std::launch::async, current);
    // std::launch::async forces real threads. With the default policy the calls could be deferred
    // and run one after the other, and the waiting would not be tested.
    auto b = std::async(std::launch::async, current);
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    // The count is read after both results have arrived, so no verification can still be under
    // way.
    EXPECT_EQ(counter.verifications, 1);
    EXPECT_EQ(current().value().version.to_string(), "1.2.3");
    EXPECT_EQ(counter.verifications, 1);

    // A touched file is verified again and cached again.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
    EXPECT_TRUE(current().has_value());
    EXPECT_TRUE(current().has_value());
    // The first call after the new time stamp verifies again, the second is a hit: the count goes
    // from 1 to 2.
    EXPECT_EQ(counter.verifications, 2);

    // Changed while it was checked: answered, not remembered.
    counter.after_verify = [&] { ::chmod(file.c_str(), 0400); };
    // The new time forces a verification, the third. The chmod then changes the file's status
    // while the result is still open, without altering a byte of its content.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
    EXPECT_TRUE(current().has_value());
    // Removed before the next call, so that the fourth verification finds a file at rest and its
    // result may be kept. The count stays at 4 for the request after it.
    counter.after_verify = nullptr;
    EXPECT_TRUE(current().has_value());
    EXPECT_EQ(counter.verifications, 4);
    EXPECT_TRUE(current().has_value());
    EXPECT_EQ(counter.verifications, 4);

    // Another application version or trust store is another question.
    EXPECT_TRUE(verified_current_package(dir.path(), companion_id, *semver::parse("1.0.1"), trust)
                    .has_value());
    EXPECT_EQ(counter.verifications, 5);
    // The package was accepted a moment ago under the other trust store. An empty one must not
    // profit from that answer and finds no publisher to match.
    EXPECT_EQ(verified_current_package(dir.path(), companion_id, app, TrustStore{}).error(),
              Error(PackageError::UnknownPublisher));
    EXPECT_EQ(counter.verifications, 6);
}

TEST(Cache, TheWarmUpVerifiesEveryInstalledCompanionOfBothStoresOnce) {
    // The warm-up trusts the built-in key, so it is shown with the shipped packages themselves.
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const semver::Version app = *semver::parse("1.0.1");
    const auto shipped = std::optional(
        install_bundled_packages(data, fs::path(SHIPPED_COMPANIONS_DIR).parent_path(), app));
    // Armed only after the shipped packages have been installed, so the count starts with the
    // warm-up.
    VerifyCounter counter;
    warm_verified_packages(data, *shipped, app);
    // The user's store holds no import here, so both verifications belong to shipped packages.
    EXPECT_EQ(counter.verifications, 2);
    for (const auto& row : shipped_packages()) {
        auto asset = resolve_effective_current_asset(data, *shipped, app, row.companion_id,
                                                     "companion/presentation/card.webp");
        EXPECT_TRUE(asset.has_value()) << row.file_name;
    }
    EXPECT_EQ(counter.verifications, 2) << "the lookups were served from the cache";
}

TEST(Cache, RefusesPointersThatDoNotNameAnIntactPackage) {
    const auto app = pkg::test_app_version();
    const auto trust = pkg::test_trust_store();
    struct Case {
        const char* name;
        std::function<void(const fs::path& companion)> change;
        Error error;
    };
    // Changes one field of a valid pointer and writes it back the regular way, so that the pointer
    // stays well formed and only the field in question can cause the refusal. The lambda returns
    // nothing, as ASSERT_TRUE requires.
    const auto edit = [](const fs::path& companion, const std::function<void(CurrentPointer&)>& f) {
        auto p = read_current_pointer(companion).value().value();
        f(p);
        bool replaced = false;
        ASSERT_TRUE(write_current_pointer(companion, p, replaced).has_value());
    };
    const Case cases[] = {
        {"digest of other bytes",
         [&](const fs::path& c) {
             // The replacement has the length and the characters of a SHA-256 digest, so it is
             // refused for not matching the package and not for its form.
             edit(c, [](CurrentPointer& p) { p.package_sha256 = std::string(64, 'f'); });
         },
         Error::CompanionAssetUnavailable},
        {"no pointer", [](const fs::path& c) { fs::remove(c / "current.json"); },
         Error::CompanionAssetUnavailable},
        {"unreadable pointer",
         [](const fs::path& c) { std::ofstream(c / "current.json", std::ios::trunc) << "[]"; },
         Error::CompanionInstallPointer},
        {"pointer of another package",
         [&](const fs::path& c) { edit(c, [](CurrentPointer& p) { p.package_id += "x"; }); },
         Error::CompanionAssetUnavailable},
        {"version folder that names another version",
         [&](const fs::path& c) { edit(c, [](CurrentPointer& p) { p.version = "../1.2.3"; }); },
         Error::CompanionAssetUnavailable},
    };
    // Each case gets a store of its own, since the change damages the pointer for good.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(install_into(dir.path(), package("1.2.3")).has_value());
        c.change(dir.path() / "companions" / companion_id);
        VerifyCounter counter;
        // Asked twice so that a refusal stays a refusal: the first failure must not leave anything
        // behind that answers the second request differently.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(verified_current_package(dir.path(), companion_id, app, trust).error(),
                      c.error);
    }
    TempDir empty;
    EXPECT_EQ(verified_current_package(empty.path(), companion_id, app, trust).error(),
              Error::CompanionAssetUnavailable);
    // Neither folder exists. The warm-up has to return quietly, without throwing over a missing
    // store.
    warm_verified_packages(empty.path() / "none", empty.path() / "none-either",
                           app);  // nothing to do
}

// ---- Pictures ---------------------------------------------------------------------------------

struct Stores {
    TempDir dir;
    fs::path user() const { return dir.path() / "data"; }
    // The shipped store lies inside the user's root, as in state_in(), but has its own
    // "companions" folder, so the two do not mix.
    fs::path shipped() const { return dir.path() / "data" / "bundled-companions"; }
    // The test publisher's trust store is passed for both stores, because both are filled with
    // packages from package().
    Result<CompanionAsset> get(std::string_view path) const {
        return resolve_effective_current_asset(user(), shipped(), pkg::test_app_version(),
                                               companion_id, path, pkg::test_trust_store(),
                                               pkg::test_trust_store());
    }
    fs::path extracted(const fs::path& store, const std::string& version) const {
        return store / "companions" / companion_id / ("version-" + version) / "extracted";
    }
};

// Which store answered: the stores' cards differ in shade.
int card_shade_of(const Result<CompanionAsset>& asset) {
    // -1 means that no picture was served, and 0 that one was served with bytes of none of the
    // three shades, so a wrong picture cannot be mistaken for a missing one.
    if (!asset) return -1;
    for (int shade : {10, 20, 30})
        if (asset->bytes == card_image(shade)) return shade;
    return 0;
}

TEST(Assets, TheEffectiveStoreFollowsVersionsAndIntegrity) {
    struct Case {
        const char* name;
        std::function<void(Stores&)> prepare;
        // Compared with the result of card_shade_of(): 10 stands for the shipped store and 20 for
        // the user's.
        int served;  // card width, or -1 for none
    };
    // Returns the preparation instead of running it, as the stores exist only inside the loop. The
    // values are captured by copy because the parameters are gone by then; w is passed to
    // package() as the shade.
    const auto in_shipped = [](std::string v, int w) {
        return [v, w](Stores& s) {
            ASSERT_TRUE(install_into(s.shipped(), package(v, w)).has_value());
        };
    };
    const auto in_user = [](std::string v, int w) {
        return
            [v, w](Stores& s) { ASSERT_TRUE(install_into(s.user(), package(v, w)).has_value()); };
    };
    // Runs the two steps in the given order. Nested, it puts break_package last, which needs a
    // pointer that has already been written.
    const auto both = [](auto first, auto second) {
        return [first, second](Stores& s) {
            first(s);
            second(s);
        };
    };
    // Leaves the files alone and makes the pointer name a digest that the package does not have,
    // so the store still looks installed but fails its verification.
    const auto break_package = [](bool user) {
        return [user](Stores& s) {
            const fs::path dir = (user ? s.user() : s.shipped()) / "companions" / companion_id;
            auto p = read_current_pointer(dir).value().value();
            p.package_sha256 = std::string(64, '0');
            bool replaced = false;
            ASSERT_TRUE(write_current_pointer(dir, p, replaced).has_value());
        };
    };
    // The import wins only with a strictly higher version; on a tie the shipped card is served. A
    // store that fails its verification drops out whatever its version: a broken import at 1.3.0
    // gives way to the shipped 1.2.3, and a broken shipped 1.3.0 to the imported 1.2.3.
    const Case cases[] = {
        {"only shipped", in_shipped("1.2.3", 10), 10},
        {"only imported", in_user("1.2.3", 20), 20},
        {"imported in a higher version", both(in_shipped("1.2.3", 10), in_user("1.3.0", 20)), 20},
        {"imported in the same version", both(in_shipped("1.2.3", 10), in_user("1.2.3", 20)), 10},
        {"imported in a lower version", both(in_shipped("1.3.0", 10), in_user("1.2.3", 20)), 10},
        {"higher import that no longer verifies",
         both(both(in_shipped("1.2.3", 10), in_user("1.3.0", 20)), break_package(true)), 10},
        {"shipped that no longer verifies",
         both(both(in_shipped("1.3.0", 10), in_user("1.2.3", 20)), break_package(false)), 20},
        {"neither", [](Stores&) {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores;
        c.prepare(stores);
        // An ASSERT inside a preparation returns from that lambda only, so the loop has to ask
        // whether one failed before it goes on.
        if (::testing::Test::HasFatalFailure()) return;
        auto asset = stores.get(card);
        EXPECT_EQ(card_shade_of(asset), c.served);
        if (asset) {
            EXPECT_EQ(asset->mime, "image/webp");
            // The digest that is handed out has to describe the very bytes that are handed out
            // with it.
            EXPECT_EQ(asset->sha256, pkg::sha256_hex(asset->bytes));
            EXPECT_EQ(asset->content_security_policy,
                      "default-src 'none'; img-src 'self'; script-src 'none'; style-src 'none'");
        } else {
            EXPECT_EQ(asset.error(), Error::CompanionAssetUnavailable);
        }
    }
}

TEST(Assets, OnlyIntactImagesOfTheInventoryAreServed) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(Stores&)> change;
        bool served;
    };
    const std::string background = "themes/standard/background/background.jpg";
    // Makes an installed file changeable: the folder for removing or replacing the entry, the file
    // for writing to it.
    const auto writable = [](const fs::path& file) {
        ASSERT_TRUE(make_directories_writable(file.parent_path()).has_value());
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    };
    // Being in the package is not enough, as the metadata and the persona text show: only images
    // are served. The parent step, leading slash and doubled slash would all lead a file system to
    // the real card, yet they are refused because the path has to match an inventory entry as
    // written.
    const Case cases[] = {
        {"the card", card, nullptr, true},
        {"the background", background, nullptr, true},
        {"a sprite", "themes/standard/chibi/amused.webp", nullptr, true},
        {"metadata", "companion/meta.json", nullptr, false},
        {"a persona text", "companion/persona/core.md", nullptr, false},
        {"not in the package", "themes/standard/chibi/unknown.webp", nullptr, false},
        {"a parent step", "companion/../companion/presentation/card.webp", nullptr, false},
        {"a leading slash", "/" + card, nullptr, false},
        {"a doubled slash", "companion//presentation/card.webp", nullptr, false},
        {"other bytes of the same size", card,
         [&](Stores& s) {
             const fs::path file = s.extracted(s.shipped(), "1.2.3") / card;
             writable(file);
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             // One byte at offset 100 is overwritten and the length stays the same, so a
             // comparison of sizes would not notice it.
             f.seekp(100);
             f.put('\x7f');
         },
         false},
        {"replaced by a link to an identical copy", card,
         [&](Stores& s) {
             const fs::path file = s.extracted(s.shipped(), "1.2.3") / card;
             writable(file);
             // The copy lies outside the store and has the same bytes, so its digest would match.
             // The refusal therefore has to come from the link itself.
             fs::copy_file(file, s.dir.path() / "copy.webp");
             fs::remove(file);
             fs::create_symlink(s.dir.path() / "copy.webp", file);
         },
         false},
        {"its folder replaced by a link to an identical copy", card,
         [&](Stores& s) {
             const fs::path folder =
                 s.extracted(s.shipped(), "1.2.3") / "companion" / "presentation";
             // Replacing a folder changes the one that contains it, so it is the parent that must
             // be writable. The card inside is then a regular file reached through a link, which a
             // check of the last path component alone would miss.
             ASSERT_TRUE(make_directories_writable(folder.parent_path()).has_value());
             fs::copy(folder, s.dir.path() / "presentation", fs::copy_options::recursive);
             ASSERT_TRUE(remove_dir_if_exists(folder).has_value());
             fs::create_directory_symlink(s.dir.path() / "presentation", folder);
         },
         false},
        // The store's own pointer rewritten to match altered bytes: the verified package still
        // lists the original digest, so the altered picture is not served.
        {"pointer rewritten to match an altered picture", card,
         [&](Stores& s) {
             const fs::path file = s.extracted(s.shipped(), "1.2.3") / card;
             writable(file);
             const Bytes other = card_image(30);
             write_bytes(file, other);
             const fs::path dir = s.shipped() / "companions" / companion_id;
             auto p = read_current_pointer(dir).value().value();
             // Type, size and digest are all set to fit the altered picture, so that the pointer
             // and the file agree with each other and only the package contradicts them.
             p.files[card] = {"image/webp", other.size(), pkg::sha256_hex(other)};
             bool replaced = false;
             ASSERT_TRUE(write_current_pointer(dir, p, replaced).has_value());
             // The stage that trusts the pointer alone would serve it.
             EXPECT_EQ(card_shade_of(resolve_current_asset(s.shipped(), companion_id, card)), 30);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores stores;
        // Only the shipped store is filled, so a refused picture cannot be replaced by one from
        // the user's store.
        ASSERT_TRUE(install_into(stores.shipped(), package("1.2.3")).has_value());
        // Cases with nullptr hold an empty function, which must not be called; they test the path
        // against an untouched installation.
        if (c.change) c.change(stores);
        if (::testing::Test::HasFatalFailure()) return;
        auto asset = stores.get(c.path);
        EXPECT_EQ(asset.has_value(), c.served);
        if (asset) {
            EXPECT_EQ(asset->mime, c.path.ends_with(".jpg") ? "image/jpeg" : "image/webp");
        } else {
            // Each refusal gives the same error, whether the path is unknown, is no image or leads
            // to altered bytes.
            EXPECT_EQ(asset.error(), Error::CompanionAssetUnavailable);
        }
    }
}

}  // namespace
}  // namespace companion_install
