/*
 * Turns a source directory into a signed package and checks packages that already exist. A build
 * makes the manifest from the collected content, signs its exact bytes, zips everything into a
 * temporary file beside the output, and runs the verifier on that file. Only a package that passes
 * is renamed to its final name, after which the directory is flushed. Both paths report through
 * the same facts: the verifier's view of the package plus the size and digest of the file.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sha256.hpp"

namespace companion_builder {
namespace {

using detail::Fd;

const auto output_error = std::unexpected(CliError::OutputError);

constexpr int temporary_candidates = 64;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return orvel::hex_lower(
        orvel::platform::sha256(bytes).value_or(orvel::platform::Sha256Digest{}));
}

// The same rule as the verifier: the text after the last "."; a name whose only "." leads has none.
bool has_package_extension(const std::filesystem::path& path) {
    // Only the last path component counts, so a dot in a directory name is ignored. For "a.b.zip"
    // the extension is "zip"; ".zip" has none.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == companion_package::package_extension;
}

// Only "does not exist" counts as free; a dangling link or an unreadable status is taken.
bool path_is_free(const std::filesystem::path& path) {
    // lstat looks at the link itself, so a link whose target is missing still occupies the name.
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. An empty path, such as the parent
    // of a bare file name, is refused.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    return orvel::platform::write_all(
               fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .has_value();
}

// A file system that cannot flush directories at all (EINVAL) is taken as it is.
bool sync_directory(const std::filesystem::path& directory) {
    // A rename lives in the directory, not in the file, so it survives a crash only once the
    // directory itself is flushed.
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    const auto synced = orvel::platform::sync(fd.get());
    return synced || synced.error() == EINVAL;
}

// A file that appeared at the output path during the build is never replaced.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The path_is_free test at the start of a build may be stale by now, so the refusal has to be
    // part of the rename.
    return orvel::platform::rename_no_replace(AT_FDCWD, from.c_str(), to.c_str()).has_value();
}

// Removes the temporary archive on every way out until the final rename has taken it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (armed_) ::unlink(path_.c_str());
    }
    const std::filesystem::path& path() const { return path_; }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    // Stays false until this process has created the file; otherwise a failed exclusive create
    // would delete a file that belongs to someone else.
    bool armed_ = false;
};

Result<void> write_package(TemporaryFile& temporary, std::span<const std::uint8_t> archive) {
    // O_EXCL fails if the candidate name was taken since it was chosen, and does not follow a link
    // placed there. The descriptor is later released into close() so that a close error is seen
    // and the Fd does not close it again.
    Fd fd(::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return output_error;
    temporary.arm();
    // Flushed before the rename so a crash never leaves a truncated package under its final name.
    if (!write_all(fd.get(), archive) || !orvel::platform::sync(fd.get()) ||
        ::close(fd.release()) != 0)
        return output_error;
    return {};
}

struct FileFacts {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Size and digest from one open file, so both describe the same bytes.
Result<FileFacts> file_facts(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG test then turns away anything
    // that is not a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return output_error;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > companion_package::max_package_file_bytes) return output_error;
    orvel::platform::Sha256 hash;
    if (!hash.ok()) return output_error;
    std::uint64_t total = 0;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return output_error;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // A file that grows while being read is stopped here, and one that shrinks is caught by
        // the total != size test after the loop. Either way no size is paired with a digest of
        // other bytes.
        if (total > size) return output_error;
        hash.update(std::span(chunk, static_cast<std::size_t>(n)));
        if (!hash.ok()) return output_error;
    }
    const auto digest = hash.finish();
    if (total != size || !digest) return output_error;
    return FileFacts{size, orvel::hex_lower(*digest)};
}

PackageReport report_of(const companion_package::VerifiedCompanionPackage& package,
                        const FileFacts& facts) {
    return PackageReport{
        .package_id = package.package_id,
        .version = package.version.to_string(),
        .sha256 = facts.sha256,
        .files = package.file_count,
        .themes = package.themes.size(),
        .bytes = facts.bytes,
    };
}

}  // namespace

// Returns the text that is both signed and stored, so the caller must use this one string for
// both. ordered_json keeps the members in the order written here. The file list covers the content
// only, not the manifest or the signature, and a path without a known MIME type makes the source
// invalid.
Result<std::string> manifest_bytes(const SourceDescriptor& d, const ContentMap& content) {
    using Json = nlohmann::ordered_json;
    Json files = Json::array();
    for (const auto& [path, bytes] : content) {
        const auto mime = companion_package::expected_mime(path);
        if (!mime) return std::unexpected(CliError::InvalidSource);
        files.push_back(Json{{"path", path},
                             {"mime", std::string(*mime)},
                             {"bytes", static_cast<std::uint64_t>(bytes.size())},
                             {"sha256", sha256_hex(bytes)}});
    }
    Json manifest{
        {"schema_version", 1},
        {"package_id", d.package_id},
        {"companion_id", d.companion_id},
        {"version", d.version},
        {"minimum_app_version", d.minimum_app_version},
        {"publisher", Json{{"name", d.publisher_name}, {"key_id", d.publisher_key_id}}},
        {"default_theme_id", d.default_theme_id},
        {"themes", d.themes},
        {"slot_defaults",
         Json{{"weekday_day", d.weekday_day}, {"weekend_day", d.weekend_day}, {"night", d.night}}},
        {"files", std::move(files)},
    };
    try {
        return manifest.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON.
        return std::unexpected(CliError::InvalidSource);
    }
}

// Picks a free name in the output's own directory, so the final rename stays within one file
// system. For out/a.orvel-companion and process 42 the first candidate is
// out/.a.orvel-companion.partial-42-0.orvel-companion. The name is only a proposal; the exclusive
// create in write_package settles who gets it.
Result<std::filesystem::path> temporary_output(const std::filesystem::path& output) {
    const auto parent = output.parent_path();
    const std::string name = output.filename().string();
    if (!is_existing_directory(parent) || name.empty() || !detail::valid_utf8(name))
        return output_error;
    const std::string stem = "." + name + ".partial-" + std::to_string(::getpid()) + "-";
    for (int n = 0; n < temporary_candidates; ++n) {
        auto candidate = parent / (stem + std::to_string(n) + ".orvel-companion");
        if (path_is_free(candidate)) return candidate;
    }
    return output_error;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    return ORVEL_TRY(file_facts(path)).sha256;
}

Result<PackageReport> build_package(const std::filesystem::path& source,
                                    const std::filesystem::path& output,
                                    const semver::Version& app_version, const SigningKey& key) {
    // Checked before the source is read, so an unusable output path fails without any of the work.
    if (!has_package_extension(output) || !path_is_free(output)) return output_error;

    struct stat st {};
    // lstat rather than stat: a link to a directory is not accepted as the source.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(CliError::InvalidSource);
    const auto descriptor = ORVEL_TRY(read_descriptor(source));
    auto content = ORVEL_TRY(collect_content(source, descriptor));

    const auto manifest = ORVEL_TRY(manifest_bytes(descriptor, content));
    // Borrows from manifest, which therefore has to outlive the signing and the zip entries.
    const std::span<const std::uint8_t> manifest_view(
        reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    const auto signature = ORVEL_TRY(key.sign(manifest_view));

    // From here on every early return runs the destructor, which removes the file once it is
    // armed.
    TemporaryFile temporary(ORVEL_TRY(temporary_output(output)));

    {
        // The block frees the archive and the entries before the verifier runs. No entry is read
        // after write_zip, so content can be emptied before the archive is written.
        std::vector<ZipEntry> entries;
        entries.reserve(content.size() + 2);
        entries.push_back({"manifest.json", manifest_view});
        entries.push_back({"signature.ed25519", signature});
        for (const auto& [path, bytes] : content) entries.push_back({path, bytes});
        const auto archive = ORVEL_TRY(write_zip(entries));
        content.clear();
        ORVEL_TRY(write_package(temporary, archive));
    }

    // The store holds just the key that signed this build, so verification also proves that the
    // key id and signature match.
    companion_package::TrustStore trust;
    if (!trust.add(descriptor.publisher_key_id, key.public_key()))
        return std::unexpected(CliError::InvalidKey);
    auto verified = companion_package::verify_package(temporary.path(), app_version, trust);
    if (!verified) return std::unexpected(CliError(verified.error()));

    // Taken while the temporary path still exists; the rename changes the name but not the bytes.
    const auto facts = ORVEL_TRY(file_facts(temporary.path()));

    if (!rename_no_replace(temporary.path(), output)) return output_error;
    // Must follow the rename: the temporary name is gone, so there is nothing left for the
    // destructor to remove.
    temporary.disarm();
    if (!sync_directory(output.parent_path())) {
        // Not known to be on disk: do not leave a package that a crash could still lose.
        ::unlink(output.c_str());
        return output_error;
    }
    return report_of(*verified, facts);
}

Result<PackageReport> verify_existing(const std::filesystem::path& package,
                                      const semver::Version& app_version, std::string_view key_id,
                                      const companion_package::Ed25519PublicKey& key) {
    // Only the caller's key is trusted, so a package signed by another publisher fails even if it
    // is otherwise well formed.
    companion_package::TrustStore trust;
    if (!trust.add(std::string(key_id), key)) return std::unexpected(CliError::InvalidKey);
    auto verified = companion_package::verify_package(package, app_version, trust);
    if (!verified) return std::unexpected(CliError(verified.error()));
    return report_of(*verified, ORVEL_TRY(file_facts(package)));
}

}  // namespace companion_builder
