/*
 * Takes a package from a path or from memory and returns either its contents in typed form or a
 * single error. Both routes bound the size, open the zip archive and meet in verify_archive, which
 * settles archive structure, manifest and signature before it turns to the content files. Those
 * are checked by several threads that share a decode budget and an atomic job counter and write to
 * separate result slots. The slots are then read in manifest order, so the order in which threads
 * finish does not pick the error, and the rules that span several files come last.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "internal.hpp"
#include "orvel/common/try.hpp"

namespace companion_package {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Ed25519 takes the message as a whole in OpenSSL, so no digest is named at the start and there is
// no update step. A key that cannot be loaded and a signature that does not match both come back
// as false.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // The result is compared with 1 because OpenSSL may report errors other than a mismatch with a
    // negative value, which a plain truth test would take for success.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// The text after the last "." of the final component; a name whose only "." leads has none.
bool has_package_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    // Compared byte for byte, so letter case counts.
    return std::string_view(name).substr(dot + 1) == package_extension;
}

// None stands for a path that no check covers; check_file turns it into an error, so such a file
// is not passed over silently.
enum class ContentKind { Meta, Markdown, Interests, Theme, Image, None };

// The first match wins, going from whole paths to suffixes and then to the general image test.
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
    // For "themes/dawn/theme.json" the slashes are at 6 and 11, which gives "dawn".
    // "themes//theme.json" gives an empty part and is refused.
    auto id = path.substr(first + 1, second - first - 1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

constexpr unsigned max_workers = 16;

// hardware_concurrency may report 0 when the count is unknown, and the clamp turns that into 1. An
// explicit request is not held to 16, but verify_archive still caps it at the number of files.
unsigned worker_count(unsigned requested) {
    if (requested > 0) return requested;
    return std::clamp(std::thread::hardware_concurrency(), 1u, max_workers);
}

// What one check hands back for one file. If error is set, nothing else is; otherwise at most one
// of meta, theme and image_size is set, and card appears only beside image_size. A Markdown or
// interests file that passes leaves everything empty, just like a slot whose file was skipped.
struct FileOutcome {
    std::optional<PackageError> error;
    std::optional<Meta> meta;
    std::optional<std::pair<std::string, Theme>> theme;
    std::optional<ImageSize> image_size;
    std::optional<std::vector<std::uint8_t>> card;
};

// Used by all workers at once. It borrows the archive, the id and the decode budget, so those have
// to outlive the threads.
struct FileContext {
    const zip::Archive& archive;
    std::string_view companion_id;
    bool keep_card;
    DecodeBudget& decode_budget;
};

FileOutcome failed(PackageError error) {
    FileOutcome outcome;
    outcome.error = error;
    return outcome;
}

// One content file: size limit, bounded and hashed read, then the check of its kind.
FileOutcome check_file(const FileContext& context, const ManifestFile& file, std::uint64_t budget) {
    const std::uint64_t limit = content_limit(file.path);
    // Tests the size the manifest states, before anything is read. The card image reports an image
    // error here; any other file, images included, reports a content error.
    if (file.bytes > limit)
        return failed(file.path == card_path ? PackageError::InvalidImage
                                             : PackageError::InvalidContent);
    // budget came in by value, so whatever the read does to it stays within this call and cannot
    // disturb another file's share.
    auto bytes = read_hashed_entry(context.archive, file, limit, budget);
    if (!bytes) return failed(bytes.error());
    FileOutcome outcome;
    switch (kind_of(file.path)) {
        case ContentKind::Meta: {
            auto parsed = parse_json<Meta>(*bytes);
            if (!parsed) return failed(parsed.error());
            if (auto ok = validate_meta(*parsed); !ok) return failed(ok.error());
            outcome.meta = std::move(*parsed);
            break;
        }
        case ContentKind::Markdown:
            if (auto ok = validate_markdown(*bytes, limit); !ok) return failed(ok.error());
            break;
        case ContentKind::Interests:
            if (auto ok = validate_interests(*bytes, context.companion_id); !ok)
                return failed(ok.error());
            break;
        case ContentKind::Theme: {
            if (starts_with_bom(*bytes)) return failed(PackageError::InvalidTheme);
            auto parsed = parse_json<Theme>(*bytes);
            if (!parsed) return failed(parsed.error());
            // The folder comes from the path and not from the record, which gives validate_theme
            // something independent to compare the id with.
            auto folder = theme_folder(file.path);
            if (!folder) return failed(PackageError::InvalidTheme);
            if (auto ok = validate_theme(*parsed, *folder); !ok) return failed(ok.error());
            outcome.theme.emplace(std::move(*folder), std::move(*parsed));
            break;
        }
        case ContentKind::Image: {
            // The decode budget is common to all workers, so this call may wait while other images
            // hold their share.
            auto size = validate_image(file.path, *bytes, &context.decode_budget);
            if (!size) return failed(size.error());
            outcome.image_size = *size;
            // The bytes may be moved away only now, after the image check has finished with them.
            if (context.keep_card && file.path == card_path) outcome.card = std::move(*bytes);
            break;
        }
        case ContentKind::None:
            return failed(PackageError::InvalidContent);
    }
    return outcome;
}

}  // namespace

// The order of the early steps matters: the manifest has to be parsed before the signature check
// because it names the key, but its file list is put to use only after the signature has matched.
Result<VerifiedPackageWithCard> verify_archive(zip::Archive& archive,
                                               const semver::Version& app_version,
                                               const TrustStore& trust_store, bool keep_card,
                                               unsigned workers,
                                               std::uint64_t decode_budget_total) {
    const auto entry_map = ORVEL_TRY(inspect_archive(archive));
    std::uint64_t budget = read_budget_bytes;

    // Both reads take the budget by reference, and what remains of it is divided among the content
    // files further down.
    const auto manifest_bytes = ORVEL_TRY(read_entry(archive, "manifest.json", manifest_limit,
                                                     PackageError::InvalidManifest, budget));
    const auto signature = ORVEL_TRY(read_entry(archive, "signature.ed25519", signature_bytes,
                                                PackageError::InvalidSignature, budget));
    // The limit given to the read is only an upper bound, so the exact length is tested here.
    if (signature.size() != signature_bytes) return std::unexpected(PackageError::InvalidSignature);

    const auto manifest = ORVEL_TRY(parse_json<Manifest>(manifest_bytes));
    ORVEL_TRY(validate_manifest(manifest, app_version));

    // The key id comes from a manifest that is not yet proven, but it can do no more than select a
    // key that trust_store already holds.
    const auto* key = trust_store.find(manifest.publisher.key_id);
    if (!key) return std::unexpected(PackageError::UnknownPublisher);
    // The signature covers the manifest bytes as read, not the parsed form, so even a change in
    // spacing breaks it.
    if (!ed25519_verify(*key, manifest_bytes, signature))
        return std::unexpected(PackageError::InvalidSignature);

    ORVEL_TRY(validate_inventory(manifest.files, entry_map));
    // The pointers lead into manifest.files, so the manifest has to stay alive and unchanged while
    // the map is in use.
    std::map<std::string, const ManifestFile*> files_by_path;
    for (const auto& f : manifest.files) files_by_path.emplace(f.path, &f);
    ORVEL_TRY(validate_content_paths(files_by_path, manifest.themes));

    // Each content file is read and checked on its own; the outcomes are then taken in manifest
    // order, so the first bad file decides exactly as in a walk one file after the other. Every
    // file before a failing one was read whole, so each file's share of the read budget is known
    // in advance: what is left after the files listed before it.
    const auto& files = manifest.files;
    // With 100 bytes left and files of 60, 50 and 10 bytes, the shares are 100, 40 and 0. The
    // comparison before the subtraction keeps the unsigned value from wrapping.
    std::vector<std::uint64_t> budgets(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        budgets[i] = budget;
        budget = files[i].bytes > budget ? 0 : budget - files[i].bytes;
    }
    // Largest files first: the workers then finish close together instead of one of them
    // decoding a big image alone at the end. The order of work does not touch the outcome.
    std::vector<std::size_t> schedule(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) schedule[i] = i;
    // Files of equal size stay in manifest order, so sizes 5, 9 and 5 give the schedule 1, 0, 2.
    std::stable_sort(schedule.begin(), schedule.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].bytes > files[b].bytes; });
    // Sized before a thread starts and not resized afterwards. Each index occurs once in schedule,
    // so workers write to different elements and need no lock.
    std::vector<FileOutcome> outcomes(files.size());
    DecodeBudget decode_budget(decode_budget_total);
    std::atomic<std::size_t> next{0};
    // files.size() means no failure so far, as it lies above every index. From then on the value
    // only falls.
    std::atomic<std::size_t> first_failure{files.size()};
    const FileContext context{archive, manifest.companion_id, keep_card, decode_budget};
    auto work = [&] {
        // The atomic increment gives each position to one worker. A worker stops when it draws a
        // position past the end.
        for (std::size_t n = next++; n < schedule.size(); n = next++) {
            const std::size_t i = schedule[n];
            if (i > first_failure.load()) continue;  // a file listed earlier already decides
            // An exception that leaves a thread's function ends the whole program, so running out
            // of memory has to become an ordinary outcome in here.
            try {
                outcomes[i] = check_file(context, files[i], budgets[i]);
            } catch (const std::bad_alloc&) {
                // Out of memory fails this verification, on whichever thread it strikes.
                outcomes[i] = failed(PackageError::ArchiveLimit);
            }
            if (outcomes[i].error) {
                std::size_t seen = first_failure.load();
                // Lowers first_failure to i unless a smaller index is already stored. A failed
                // exchange reloads seen, so the condition is tested against the current value:
                // with failures at 5 and 3, 3 remains whichever worker comes first.
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };
    // With no files this is 0: no helper starts and work() returns at once. The minimum is taken
    // in size_t, before the cast narrows it.
    const auto threads =
        static_cast<unsigned>(std::min<std::size_t>(worker_count(workers), files.size()));
    {
        // The inner block matters: leaving it destroys the pool, which joins the helpers, so the
        // outcomes read below are complete. The loop starts at 1 because the calling thread is a
        // worker too.
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer helpers; the calling thread still walks every file
            }
        }
        work();
    }

    std::optional<Meta> meta;
    std::map<std::string, Theme> themes;
    std::map<std::string, ImageSize> image_sizes;
    std::optional<std::vector<std::uint8_t>> card;
    // Going by index, the first error met is the one listed earliest. Slots that workers skipped
    // are empty, but they lie behind that error, so the loop returns before it could take them for
    // files that passed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& outcome = outcomes[i];
        if (outcome.error) return std::unexpected(*outcome.error);
        if (outcome.meta) meta = std::move(outcome.meta);
        if (outcome.theme)
            themes.insert_or_assign(outcome.theme->first, std::move(outcome.theme->second));
        if (outcome.image_size) image_sizes.insert_or_assign(files[i].path, *outcome.image_size);
        if (outcome.card) card = std::move(outcome.card);
    }

    // Comes after the loop, so a fault in a single file is reported ahead of one between files.
    ORVEL_TRY(validate_theme_contracts(manifest.themes, files_by_path, themes, image_sizes));
    if (!meta) return std::unexpected(PackageError::InvalidMetadata);
    const auto version = semver::parse(manifest.version);
    const auto minimum = semver::parse(manifest.minimum_app_version);
    if (!version || !minimum) return std::unexpected(PackageError::InvalidManifest);

    VerifiedPackageWithCard out;
    auto& p = out.package;
    p.package_id = manifest.package_id;
    p.companion_id = manifest.companion_id;
    p.publisher_name = manifest.publisher.name;
    p.publisher_key_id = manifest.publisher.key_id;
    p.default_theme_id = manifest.default_theme_id;
    p.themes = manifest.themes;
    p.name = meta->name;
    p.temperament_default = meta->temperament_default;
    p.version = *version;
    p.minimum_app_version = *minimum;
    p.file_count = manifest.files.size();
    p.slot_defaults = {{"weekday_day", manifest.slot_defaults.weekday_day},
                       {"weekend_day", manifest.slot_defaults.weekend_day},
                       {"night", manifest.slot_defaults.night}};
    for (auto& [code, locale] : meta->locales)
        p.locales.emplace(code, LocalizedCompanionText{locale.tagline, locale.voice_samples});
    for (const auto& f : manifest.files)
        p.files.emplace(f.path, VerifiedContentFile{f.mime, f.bytes, f.sha256});
    if (keep_card) out.card = std::move(card);
    return out;
}

// The cheap tests come first: the name, then the size from stat, and only then is the file opened.
Result<VerifiedPackageWithCard> verify(const std::filesystem::path& path,
                                       const semver::Version& app_version,
                                       const TrustStore& trust_store, bool keep_card) {
    if (!has_package_extension(path)) return std::unexpected(PackageError::InvalidExtension);
    struct stat st {};
    // A path that stat cannot resolve reports InvalidArchive; a missing file has no error of its
    // own.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PackageError::InvalidArchive);
    if (static_cast<std::uint64_t>(st.st_size) > max_package_file_bytes)
        return std::unexpected(PackageError::ArchiveLimit);
    auto source = zip::open_file_source(path);
    if (!source) return std::unexpected(PackageError::InvalidArchive);
    // The file may have grown since it was measured; the bound holds for what is read.
    if ((*source)->size() > max_package_file_bytes)
        return std::unexpected(PackageError::ArchiveLimit);
    // The source moves into the archive here, so its size had to be read beforehand.
    auto archive = zip::Archive::open(std::move(*source), max_entries);
    if (!archive) return std::unexpected(PackageError::InvalidArchive);
    return verify_archive(*archive, app_version, trust_store, keep_card);
}

// Asks for the card bytes not to be kept, since only the package part is returned.
Result<VerifiedCompanionPackage> verify_package(const std::filesystem::path& path,
                                                const semver::Version& app_version,
                                                const TrustStore& trust_store) {
    auto result = ORVEL_TRY(verify(path, app_version, trust_store, false));
    return std::move(result.package);
}

// Bytes in memory have no file name, so there is no extension test; the size and entry limits are
// the same as for a file. An empty span passes the size test and is left to Archive::open.
Result<VerifiedPackageWithCard> verify_bytes(std::span<const std::uint8_t> bytes,
                                             const semver::Version& app_version,
                                             const TrustStore& trust_store, bool keep_card) {
    if (bytes.size() > max_package_file_bytes) return std::unexpected(PackageError::ArchiveLimit);
    auto archive = zip::Archive::open(zip::memory_source(bytes), max_entries);
    if (!archive) return std::unexpected(PackageError::InvalidArchive);
    return verify_archive(*archive, app_version, trust_store, keep_card);
}

}  // namespace companion_package
