/*
 * Does the disk work behind installing companion packages: hashing and copying a package file,
 * creating and removing directories, dropping or restoring write permission across a tree, and
 * recording what is installed in current.json. A CurrentPointer is built from a verified package,
 * turned into JSON and swapped into place by write_current_pointer; read_current_pointer goes the
 * other way and accepts only the set of keys that to_json writes. Tree walks go from one open
 * directory descriptor to the next instead of using full paths. Failures are reported as
 * CompanionInstallError values, and the only mutable state shared between calls is the atomic
 * counter behind unique_suffix.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "orvel/common/hex.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/companion_install/companion_install.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/sha256.hpp"
#include "orvel/platform/sys.hpp"

namespace companion_install {

using orvel::platform::open_at;
using orvel::platform::open_no_links;
using orvel::platform::UniqueFd;
using Error = CompanionInstallError;

namespace {

// Buffer size for the read loops in sha256_file and copy_regular_file_limited, so a package is
// processed in pieces and never held whole in memory.
constexpr std::size_t chunk_bytes = 65'536;
std::atomic<std::uint64_t> temp_sequence{0};

// The names in a directory (without "." and ".."), sorted in byte order.
std::expected<std::vector<std::string>, int> list_names(int dir) {
    // Opening "." gives a new open file description with its own read position. The stream can
    // then own and close it, while the caller's descriptor stays open and unmoved; a dup would
    // share the position.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::unexpected(errno);
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that a stale value is not taken for a failure.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) return std::unexpected(error);
    std::sort(names.begin(), names.end());
    return names;
}

// Changes mode bits on an open descriptor, so the object changed is the one already opened. The
// mask 07777 drops the file type bits; removal comes after adding, so a bit in both sets ends up
// cleared. Removing 0222 from 0644 gives 0444.
bool chmod_fd(int fd, mode_t add, mode_t remove) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const mode_t mode = ((st.st_mode & 07777) | add) & ~remove;
    return ::fchmod(fd, mode) == 0;
}

// Removes the write bits depth first: a directory loses its own only after its whole content
// succeeded. Anything but a regular file or directory, a symbolic link included, fails the walk.
// There is no rollback, so a failure can leave part of the tree already read-only.
Status lock_down_at(int dir) {
    auto names = list_names(dir);
    if (!names) return std::unexpected(Error::InstallFailed);
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(Error::InstallFailed);
        if (S_ISDIR(st.st_mode)) {
            auto child = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
            if (!child) return std::unexpected(Error::InstallFailed);
            if (auto locked = lock_down_at(child->get()); !locked) return locked;
        } else if (S_ISREG(st.st_mode)) {
            // The name may have been replaced since fstatat, so the type is checked again on the
            // opened descriptor. O_NONBLOCK keeps the open from hanging if the name is now a FIFO.
            auto file = open_at(dir, name.c_str(), O_RDONLY | O_NONBLOCK);
            struct stat opened {};
            if (!file || ::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
                !chmod_fd(file->get(), 0, 0222))
                return std::unexpected(Error::InstallFailed);
        } else {
            return std::unexpected(Error::InstallFailed);
        }
    }
    if (!chmod_fd(dir, 0, 0222)) return std::unexpected(Error::InstallFailed);
    return {};
}

// Restores write permission on directories from the top down. Files keep their mode, since
// removing or renaming an entry needs write permission on its directory, not on the file.
Status make_writable_at(int dir) {
    if (!chmod_fd(dir, 0222, 0)) return std::unexpected(Error::InstallFailed);
    auto names = list_names(dir);
    if (!names) return std::unexpected(Error::InstallFailed);
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(Error::InstallFailed);
        if (!S_ISDIR(st.st_mode)) continue;
        auto child = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (!child) return std::unexpected(Error::InstallFailed);
        if (auto done = make_writable_at(child->get()); !done) return done;
    }
    return {};
}

// Removes the tree `name` in `parent`; links inside are removed, never followed.
bool remove_tree_at(int parent, const std::string& name) {
    struct stat st {};
    // A name that is already gone counts as removed, here and at the unlink calls, so repeating a
    // removal or racing with another one still succeeds.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    {
        // Owner permissions are added before emptying, because a directory that went through
        // lock_down_tree has no write bits and would refuse the unlinks. The result is ignored: a
        // failed chmod matters only if a later step fails too, and that step reports it.
        auto dir = open_at(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (!dir) return false;
        (void)chmod_fd(dir->get(), 0700, 0);
        auto names = list_names(dir->get());
        if (!names) return false;
        for (const std::string& child : *names)
            if (!remove_tree_at(dir->get(), child)) return false;
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

// ---- Errors -----------------------------------------------------------------------------------

std::optional<CompanionInstallError> CompanionInstallError::from_value(std::uint8_t value) {
    // The numbers form one range: those below package_error_count are package errors, and the rest
    // up to count are this class's own. code() splits at the same border, so the two must stay in
    // step.
    if (value >= count) return std::nullopt;
    if (value < companion_package::package_error_count)
        return CompanionInstallError(static_cast<PackageError>(value));
    return CompanionInstallError(static_cast<Value>(value));
}

std::string_view CompanionInstallError::code() const {
    if (value_ < companion_package::package_error_count)
        return companion_package::error_text(static_cast<PackageError>(value_));
    switch (value_) {
        case StorageUnavailable:
            return "storage_unavailable";
        case InstallFailed:
            return "install_failed";
        case CompanionIdConflict:
            return "companion_id_conflict";
        case PackageVersionConflict:
            return "package_version_conflict";
        case CompanionThemeInventoryConflict:
            return "companion_theme_inventory_conflict";
        case CompanionInstallPointer:
            return "COMPANION_INSTALL_POINTER";
        case CompanionPreviewNotFound:
            return "COMPANION_PREVIEW_NOT_FOUND";
        // Values without a case of their own get this text, so a newly added error needs a case
        // above or it will be reported as an unavailable asset.
        default:
            return "COMPANION_ASSET_UNAVAILABLE";
    }
}

// ---- The pointer ------------------------------------------------------------------------------

CurrentPointer CurrentPointer::from_verified(const VerifiedCompanionPackage& package,
                                             std::string package_sha256) {
    // The digest is taken from the caller as given and not computed here. schema_version is not
    // assigned, so it keeps the default of the class.
    CurrentPointer pointer;
    pointer.package_id = package.package_id;
    pointer.companion_id = package.companion_id;
    pointer.version = package.version.to_string();
    pointer.package_sha256 = std::move(package_sha256);
    for (const auto& [path, file] : package.files)
        pointer.files.emplace(path, PointerFile{file.mime, file.bytes, file.sha256});
    return pointer;
}

std::optional<std::string> CurrentPointer::to_json() const {
    nlohmann::ordered_json files_json = nlohmann::ordered_json::object();
    for (const auto& [path, file] : files)
        files_json[path] = {{"mime", file.mime}, {"bytes", file.bytes}, {"sha256", file.sha256}};
    // parse demands exactly these six keys, and exactly three for a file entry. A key added or
    // renamed here must change there as well, or pointers just written can no longer be read.
    const nlohmann::ordered_json json = {
        {"schema_version", schema_version}, {"package_id", package_id},
        {"companion_id", companion_id},     {"version", version},
        {"package_sha256", package_sha256}, {"files", std::move(files_json)}};
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

// Checks the shape and JSON types only. Whether the schema number, version text or digests are
// acceptable is not decided here. Missing, extra or wrongly typed members give nullopt, never a
// partly filled pointer.
std::optional<CurrentPointer> CurrentPointer::parse(std::string_view text) {
    auto parsed = orvel::json::parse_strict(text);
    // The size check together with the six lookups below rules out unknown keys: six members, six
    // of them found, none left over.
    if (!parsed || !parsed->is_object() || parsed->size() != 6) return std::nullopt;
    const auto& json = *parsed;
    // Returns a pointer into the parsed document, not a copy, so it is valid only while parsed
    // lives. Null stands for both a missing key and a value that is not a string.
    const auto text_of = [&](const char* key) -> const std::string* {
        auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto schema = json.find("schema_version");
    auto files = json.find("files");
    const std::string* package_id = text_of("package_id");
    const std::string* companion_id = text_of("companion_id");
    const std::string* version = text_of("version");
    const std::string* digest = text_of("package_sha256");
    // The bound is checked before the narrowing to 8 bits; without it a schema_version of 256
    // would turn into 0. Negative and fractional numbers already fail is_number_unsigned.
    if (schema == json.end() || !schema->is_number_unsigned() ||
        schema->get<std::uint64_t>() > 255 || files == json.end() || !files->is_object() ||
        !package_id || !companion_id || !version || !digest)
        return std::nullopt;
    CurrentPointer pointer;
    pointer.schema_version = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
    pointer.package_id = *package_id;
    pointer.companion_id = *companion_id;
    pointer.version = *version;
    pointer.package_sha256 = *digest;
    for (const auto& [path, file] : files->items()) {
        if (!file.is_object() || file.size() != 3) return std::nullopt;
        auto mime = file.find("mime");
        auto bytes = file.find("bytes");
        auto sha = file.find("sha256");
        if (mime == file.end() || !mime->is_string() || bytes == file.end() ||
            !bytes->is_number_unsigned() || sha == file.end() || !sha->is_string())
            return std::nullopt;
        pointer.files.emplace(path,
                              PointerFile{mime->get<std::string>(), bytes->get<std::uint64_t>(),
                                          sha->get<std::string>()});
    }
    return pointer;
}

// ---- Names ------------------------------------------------------------------------------------

std::string unique_suffix() {
    const std::uint64_t counter = temp_sequence.fetch_add(1);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before the epoch gives a negative count, which becomes 0 instead of wrapping to
    // a huge number.
    const unsigned long long nanoseconds = nanos > 0 ? static_cast<unsigned long long>(nanos) : 0;
    return std::to_string(::getpid()) + "-" + std::to_string(nanoseconds) + "-" +
           std::to_string(counter);
}

// Accepts one path component made of ASCII letters, digits, '+', '-', '.' and '_'. Slashes,
// spaces, backslashes, NUL and non-ASCII bytes are refused. Dots are fine inside a name, so "a..b"
// passes while ".." does not.
bool safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '+' || c == '-' || c == '.' || c == '_';
    });
}

// Tests the pieces between slashes one by one. For "a/b" the slash is at 1, "a" passes, start
// becomes 2 and "b" ends the loop with true. "a//b" and "a/" both yield an empty piece and are
// refused.
bool safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!safe_component(piece)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The base must exist, since canonical resolves it; the joined path need not. Refused names and an
// unresolvable base give the same error.
Result<fs::path> safe_join(const fs::path& base, std::string_view relative) {
    if (!safe_relative_path(relative)) return std::unexpected(Error::CompanionAssetUnavailable);
    std::error_code ec;
    const fs::path canonical = fs::canonical(base, ec);
    if (ec) return std::unexpected(Error::CompanionAssetUnavailable);
    fs::path joined = canonical / fs::path(std::string(relative));
    // Compares whole components, not characters, so a base of /x/ab is not taken for a prefix of
    // /x/abc. The join holds only if the complete base was matched.
    const auto [end, _] =
        std::mismatch(canonical.begin(), canonical.end(), joined.begin(), joined.end());
    if (end != canonical.end()) return std::unexpected(Error::CompanionAssetUnavailable);
    return joined;
}

// ---- Directories ------------------------------------------------------------------------------

Result<fs::path> ensure_root(const fs::path& root) {
    if (!root.is_absolute()) return std::unexpected(Error::StorageUnavailable);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(Error::StorageUnavailable);
    // symlink_status looks at the last component itself, so a root that is a link is refused even
    // when it leads to a directory. Links higher up are allowed and are resolved by canonical
    // below.
    if (fs::symlink_status(root, ec).type() != fs::file_type::directory || ec)
        return std::unexpected(Error::StorageUnavailable);
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error::StorageUnavailable);
    return canonical;
}

namespace {

// Shared by the two functions below, which differ only in whether a missing child is created and
// in the error they report. The parent must already exist, and an existing child must be a real
// directory, not a link to one.
Result<fs::path> child_dir(const fs::path& parent, std::string_view name, bool create,
                           Error error) {
    if (!safe_component(name)) return std::unexpected(error);
    std::error_code ec;
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(error);
    const fs::path child = canonical_parent / std::string(name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return std::unexpected(error);
        if (::mkdir(child.c_str(), 0777) != 0) return std::unexpected(error);
    } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(error);
    }
    // Resolving again after the lstat catches a child that was replaced by a link meanwhile: its
    // canonical parent would then normally differ from the expected one.
    fs::path canonical_child = fs::canonical(child, ec);
    if (ec || canonical_child.parent_path() != canonical_parent) return std::unexpected(error);
    return canonical_child;
}

}  // namespace

Result<fs::path> ensure_child_dir(const fs::path& parent, std::string_view name) {
    return child_dir(parent, name, true, Error::StorageUnavailable);
}

Result<fs::path> ensure_existing_child_dir(const fs::path& parent, std::string_view name) {
    return child_dir(parent, name, false, Error::CompanionAssetUnavailable);
}

// ---- Files ------------------------------------------------------------------------------------

bool is_regular_file(const fs::path& path) {
    // lstat does not follow a final link, so a link to a regular file gives false, as does a
    // missing path.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Despite the name, size is the exact length expected and not just a limit: a shorter file is an
// error too.
Result<std::vector<std::uint8_t>> read_file_limited(const fs::path& path, std::uint64_t size) {
    auto file = open_no_links(path, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(Error::CompanionAssetUnavailable);
    const auto text = orvel::platform::read_bounded(file->get(), size);
    if (!text || text->size() != size) return std::unexpected(Error::CompanionAssetUnavailable);
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<std::string> sha256_file(const fs::path& path) {
    // The package file itself is never a link; the folders above it may be (resources).
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(Error::InstallFailed);
    // The size seen now is the reference for the whole read; a file that changes length while
    // being hashed is rejected instead of yielding a digest.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_package_bytes) return std::unexpected(Error::InstallFailed);
    orvel::platform::Sha256 hash;
    if (!hash.ok()) return std::unexpected(Error::InstallFailed);
    std::vector<std::uint8_t> buffer(chunk_bytes);
    std::uint64_t total = 0;
    // The condition allows one more read after size is reached, to confirm the end of the file.
    // With size 100, a file grown to 130 makes total 130 and leaves the loop unhashed; one cut to
    // 60 stops at 60. Both fail the comparison below. An empty file ends at once with total 0.
    while (total <= size) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(Error::CompanionAssetUnavailable);
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > size) break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (total != size) return std::unexpected(Error::CompanionAssetUnavailable);
    const auto digest = hash.finish();
    if (!digest) return std::unexpected(Error::InstallFailed);
    return orvel::hex_lower(*digest);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return orvel::hex_lower(bytes);
}

Status copy_regular_file_limited(const fs::path& source, const fs::path& destination) {
    // The comparison is case-sensitive, and a file named just ".orvel-companion" is refused,
    // because a leading dot starts a name and not an extension. This runs before either file is
    // opened.
    if (source.extension() != ".orvel-companion")
        return std::unexpected(Error(PackageError::InvalidExtension));
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max_package_bytes)
        return std::unexpected(Error::InstallFailed);
    // O_EXCL makes the open fail if the destination exists, which is what entitles the clean-up
    // below to delete it.
    auto out = open_no_links(destination, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) return std::unexpected(Error::InstallFailed);  // not ours: left alone
    // From here the destination is this call's own file.
    const auto fail = [&]() -> Status {
        out->reset();
        (void)::unlink(destination.c_str());
        return std::unexpected(Error::InstallFailed);
    };
    std::vector<std::uint8_t> buffer(chunk_bytes);
    std::uint64_t total = 0;
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail();
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // Counted again while copying, because the source can grow after the fstat above.
        if (total > max_package_bytes) return fail();
        if (orvel::platform::sys::fail_step("copy")) return fail();
        if (!orvel::platform::write_all(out->get(),
                                        std::span(buffer.data(), static_cast<std::size_t>(got))))
            return fail();
    }
    // The write bits go only after the data is synced, and a failure of either step removes the
    // copy. The new directory entry is not synced here; sync_directory does that for a directory.
    if (!orvel::platform::sync(out->get()) || !chmod_fd(out->get(), 0, 0222)) return fail();
    return {};
}

Status set_readonly(const fs::path& path) {
    auto fd = open_no_links(path, O_RDONLY | O_NONBLOCK);
    if (!fd || !chmod_fd(fd->get(), 0, 0222)) return std::unexpected(Error::InstallFailed);
    return {};
}

// Only the top is opened by path, refusing links; lock_down_at then works relative to that
// descriptor, so renaming a parent folder during the walk does not redirect it.
Status lock_down_tree(const fs::path& dir) {
    auto fd = open_no_links(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(Error::InstallFailed);
    return lock_down_at(fd->get());
}

// Undoes lock_down_tree for directories only, so that entries can again be added, renamed or
// removed.
Status make_directories_writable(const fs::path& dir) {
    auto fd = open_no_links(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(Error::InstallFailed);
    return make_writable_at(fd->get());
}

Status remove_dir_if_exists(const fs::path& dir) {
    // A path without a last component names nothing to remove in a parent: "/" and "/a/b/" with
    // its trailing slash are both refused.
    if (!dir.is_absolute() || !dir.has_filename()) return std::unexpected(Error::InstallFailed);
    auto parent = open_no_links(dir.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent) {
        // If the parent is missing, the directory cannot exist either, so the wanted state is
        // already reached.
        if (parent.error() == ENOENT) return {};
        return std::unexpected(Error::InstallFailed);
    }
    if (!remove_tree_at(parent->get(), dir.filename().string()))
        return std::unexpected(Error::InstallFailed);
    return {};
}

// Syncing a file does not by itself guarantee that its name survives a crash; that takes a sync of
// the directory holding it, after the name was created or renamed.
Status sync_directory(const fs::path& dir) {
    auto fd = open_no_links(dir, O_RDONLY | O_DIRECTORY);
    if (!fd || !orvel::platform::sync(fd->get())) return std::unexpected(Error::InstallFailed);
    return {};
}

// ---- Reading and writing the pointer ----------------------------------------------------------

Result<std::optional<CurrentPointer>> read_current_pointer(const fs::path& companion_dir) {
    // A missing companion directory is an error, whereas a missing current.json inside it is a
    // normal result: an empty optional, meaning that no pointer is recorded. Callers must keep
    // that apart from a damaged pointer, which is an error.
    auto dir = open_no_links(companion_dir, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(Error::CompanionInstallPointer);
    // No link, no blocking open: a FIFO or device must not stall the start.
    auto file = open_at(dir->get(), "current.json", O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (file.error() == ENOENT) return std::optional<CurrentPointer>{};
        return std::unexpected(Error::CompanionInstallPointer);
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max_pointer_bytes)
        return std::unexpected(Error::CompanionInstallPointer);
    // The limit is passed again because the file may have grown since the fstat.
    const auto text = orvel::platform::read_bounded(file->get(), max_pointer_bytes);
    if (!text) return std::unexpected(Error::CompanionInstallPointer);
    auto pointer = CurrentPointer::parse(*text);
    if (!pointer) return std::unexpected(Error::CompanionInstallPointer);
    return std::optional<CurrentPointer>(std::move(*pointer));
}

// Writes a temporary file, syncs it, renames it over current.json and syncs the directory, so
// readers see either the old pointer or the new one. The flag replaced is only ever set to true
// here, so the caller must start it as false.
Status write_current_pointer(const fs::path& companion_dir, const CurrentPointer& pointer,
                             bool& replaced) {
    const auto text = pointer.to_json();
    if (!text) return std::unexpected(Error::CompanionInstallPointer);
    auto dir = open_no_links(companion_dir, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(Error::CompanionInstallPointer);
    // The temporary file lives in the same directory because a rename cannot cross file systems.
    const std::string temp = ".current-" + unique_suffix() + ".json";
    auto file = open_at(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return std::unexpected(Error::CompanionInstallPointer);
    // For use before the rename has succeeded only; afterwards the temporary name is gone and the
    // new pointer is in place.
    const auto fail = [&]() -> Status {
        file->reset();
        (void)::unlinkat(dir->get(), temp.c_str(), 0);
        return std::unexpected(Error::CompanionInstallPointer);
    };
    if (orvel::platform::sys::fail_step("pointer-write")) return fail();
    // The content must reach the disk before the rename; otherwise a crash could leave
    // current.json naming an empty or partial file.
    if (!orvel::platform::write_all(file->get(), *text) || !orvel::platform::sync(file->get()))
        return fail();
    file->reset();
    if (orvel::platform::sys::fail_step("pointer-rename") ||
        orvel::platform::sys::renameat2(dir->get(), temp.c_str(), "current.json", 0) != 0)
        return fail();
    // Set before the last sync, so a failure below returns an error with replaced true: the new
    // pointer is already visible, though its rename may not survive a crash. Callers deciding on a
    // rollback need the flag as well as the status.
    replaced = true;
    if (orvel::platform::sys::fail_step("pointer-sync") || !orvel::platform::sync(dir->get()))
        return std::unexpected(Error::InstallFailed);
    return {};
}

}  // namespace companion_install
