/*
 * Reads a source directory in two stages: a strict JSON descriptor, then a walk of the tree that
 * yields the package's content by path. The descriptor has to come first, because its theme list
 * decides which paths the walk accepts. Both stages open the directory themselves and work from
 * open directory descriptors, without following links inside it. An unexpected file, name or
 * member ends the work with an error instead of being skipped, and images are re-encoded before
 * they enter the map.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/common/try.hpp"
#include "orvel/companion_builder/companion_builder.hpp"

namespace companion_builder {
namespace {

using detail::Fd;

// No source file can end up in a package when it is larger than a whole package may be.
constexpr std::uint64_t source_file_limit = companion_package::max_package_file_bytes;

// Allowed whatever the themes are. The list is only used to test a path that was found, so the
// walk does not report an absent one.
constexpr std::array<std::string_view, 6> fixed_paths = {
    "companion/meta.json",
    "companion/persona/core.md",
    "companion/persona/voice.md",
    "companion/persona/compact.md",
    "companion/persona/interests.json",
    "companion/presentation/card.webp",
};

const auto invalid_source = std::unexpected(CliError::InvalidSource);

// A missing member and one of another type both give nullopt; an empty string is a value like any
// other.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Equal counts plus every key being listed means the sets are equal, since the keys of an object
// are unique. For {"name", "key_id"}, a third member fails the count and a misspelt one fails the
// lookup.
bool has_exactly(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const auto& [key, value] : object.items())
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    return true;
}

// `rest` is what follows "themes/<theme>/" in the package path.
bool allowed_theme_file(std::string_view rest) {
    if (rest == "appearance.md" || rest == "theme.json" || rest == "background/background.jpg")
        return true;
    if (rest.starts_with("background/")) {
        // 11 is the length of "background/".
        const auto name = rest.substr(11);
        return std::ranges::find(companion_package::optional_layer_files, name) !=
               companion_package::optional_layer_files.end();
    }
    for (const std::string_view folder : {"chat/", "chibi/"}) {
        if (!rest.starts_with(folder) || !rest.ends_with(".webp")) continue;
        // Cuts off the folder and the five characters of ".webp": "chibi/abc.webp" has 14, so 14 -
        // 6 - 5 = 3 leaves "abc". The two parts cannot overlap, because the folder ends in a slash
        // and the ending has none, so the subtraction does not wrap.
        const auto name = rest.substr(folder.size(), rest.size() - folder.size() - 5);
        if (std::ranges::find(companion_package::expressions, name) !=
            companion_package::expressions.end())
            return true;
    }
    return false;
}

bool is_image_source(std::string_view path) {
    return path.ends_with(".jpg") || path.ends_with(".jpeg") || path.ends_with(".webp");
}

Result<Fd> open_source_root(const std::filesystem::path& source) {
    // O_NOFOLLOW applies to the last component of the path only; links earlier in it are still
    // followed.
    Fd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return invalid_source;
    return root;
}

Result<std::vector<std::string>> list_directory(int dir_fd) {
    // closedir also closes the descriptor it was given, so the listing gets its own. Opening "."
    // anew, rather than duplicating `dir_fd`, also gives it a separate read position.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return invalid_source;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return invalid_source;
    }
    std::vector<std::string> names;
    bool failed = false;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed = errno != 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (failed) return invalid_source;
    // The file system lists names in no fixed order; sorting makes the walk visit them, and meet
    // its first error, in the same order each time.
    std::ranges::sort(names);  // std::string compares its bytes as unsigned
    return names;
}

Result<Bytes> read_source_file(int dir_fd, const std::string& name) {
    // Opened without following links and without blocking, in case the entry changed since its
    // status was read.
    Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type is taken from the open descriptor, so it belongs to the very file that is read
    // next.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return invalid_source;
    auto bytes = detail::read_all(file.get(), source_file_limit);
    if (!bytes) return invalid_source;
    return std::move(*bytes);
}

// Walks depth first and adds each accepted file to `map`. `dir_fd` stays the caller's, and each
// level keeps its directory open while it works below it. After an error the map may be partly
// filled.
Result<void> collect_directory(int dir_fd, const std::string& relative_dir,
                               const SourceDescriptor& descriptor, ContentMap& map) {
    for (const auto& name : ORVEL_TRY(list_directory(dir_fd))) {
        // Hidden files and archive-tool folders are mistakes in a source, not noise to skip.
        if (!detail::valid_utf8(name) || name.starts_with('.') || name == "__MACOSX")
            return invalid_source;
        const std::string path = relative_dir.empty() ? name : relative_dir + "/" + name;
        struct stat st {};
        // Reads the status of a link itself, not of its target, so a link is neither a directory
        // nor a regular file below and is refused.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return invalid_source;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return invalid_source;
            ORVEL_TRY(collect_directory(sub.get(), path, descriptor, map));
            continue;
        }
        if (!S_ISREG(st.st_mode)) return invalid_source;
        // Tests the whole path, so an upper-case letter in a directory name is caught at the first
        // file beneath it. The comparison with 0x80 leaves only ASCII.
        const bool plain = std::ranges::all_of(path, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x80 && c != '\\' && !(c >= 'A' && c <= 'Z');
        });
        if (!plain) return invalid_source;
        // Only the descriptor at the top is passed over; the same name in a subdirectory has a
        // longer path and must pass the test below.
        if (path == "package.source.json") continue;
        if (!allowed_source_path(path, descriptor.themes)) return invalid_source;
        auto bytes = ORVEL_TRY(read_source_file(dir_fd, name));
        // Replaces the bytes read, so the map holds the re-encoded image; an InvalidImage error
        // passes through unchanged.
        if (is_image_source(path)) bytes = ORVEL_TRY(normalize_image(path, bytes));
        if (!map.emplace(path, std::move(bytes)).second) return invalid_source;
    }
    return {};
}

}  // namespace

namespace detail {

// Decodes each sequence and then tests the code point, because the bit patterns alone would admit
// overlong forms and surrogates. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            length = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        // Keeps a sequence cut off at the end of the text from being read past it.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // C0 AF decodes to 0x2F, below 0x80, and is refused as overlong; E2 82 AC gives 0x20AC and
        // passes. Lead bytes F5 to F7 get through the masks above and fail here for exceeding
        // 0x10FFFF.
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace detail

bool allowed_source_path(std::string_view path, const std::vector<std::string>& themes) {
    if (std::ranges::find(fixed_paths, path) != fixed_paths.end()) return true;
    if (companion_package::persona_locale_file(path)) return true;
    for (const auto& theme : themes) {
        // The closing slash keeps a theme "a" from admitting files under "themes/ab/".
        const std::string prefix = "themes/" + theme + "/";
        if (path.starts_with(prefix) && allowed_theme_file(path.substr(prefix.size()))) return true;
    }
    return false;
}

Result<SourceDescriptor> parse_descriptor(std::span<const std::uint8_t> bytes) {
    // Repeats the reader's limit for callers that pass bytes directly.
    if (bytes.size() > descriptor_limit) return invalid_source;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\xEF\xBB\xBF")) return invalid_source;
    const auto parsed = orvel::json::parse_strict(text);
    if (!parsed) return invalid_source;
    const nlohmann::json& root = *parsed;
    // Once this holds, every name looked up below exists; operator[] on a const object must not be
    // given a missing key.
    if (!has_exactly(
            root, {"schema_version", "package_id", "companion_id", "version", "minimum_app_version",
                   "publisher", "default_theme_id", "themes", "slot_defaults"}))
        return invalid_source;

    SourceDescriptor d;
    const auto& schema = root["schema_version"];
    // Refuses negative numbers, fractions and strings. The range is tested before the cast, as 257
    // would otherwise become 1 and pass for the supported version.
    if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() > 255) return invalid_source;
    d.schema_version = static_cast<std::uint8_t>(schema.get<std::uint64_t>());

    // Writes `out` only when the member is a string, and reports whether it was.
    auto text_of = [&](const nlohmann::json& object, const char* key, std::string& out) {
        auto value = string_member(object, key);
        if (value) out = std::move(*value);
        return value.has_value();
    };
    if (!text_of(root, "package_id", d.package_id) ||
        !text_of(root, "companion_id", d.companion_id) || !text_of(root, "version", d.version) ||
        !text_of(root, "minimum_app_version", d.minimum_app_version) ||
        !text_of(root, "default_theme_id", d.default_theme_id))
        return invalid_source;

    const auto& publisher = root["publisher"];
    if (!has_exactly(publisher, {"name", "key_id"}) ||
        !text_of(publisher, "name", d.publisher_name) ||
        !text_of(publisher, "key_id", d.publisher_key_id))
        return invalid_source;

    const auto& themes = root["themes"];
    if (!themes.is_array()) return invalid_source;
    for (const auto& theme : themes) {
        if (!theme.is_string()) return invalid_source;
        d.themes.push_back(theme.get<std::string>());
    }

    const auto& slots = root["slot_defaults"];
    if (!has_exactly(slots, {"weekday_day", "weekend_day", "night"}) ||
        !text_of(slots, "weekday_day", d.weekday_day) ||
        !text_of(slots, "weekend_day", d.weekend_day) || !text_of(slots, "night", d.night))
        return invalid_source;

    // The package identifier must be the fixed prefix followed by the companion identifier, so the
    // two cannot disagree.
    if (d.schema_version != 1 || !companion_package::valid_companion_id(d.companion_id) ||
        d.package_id != std::string(companion_package::package_id_prefix) + d.companion_id)
        return invalid_source;
    return d;
}

Result<SourceDescriptor> read_descriptor(const std::filesystem::path& source) {
    const auto root = ORVEL_TRY(open_source_root(source));
    struct stat st {};
    // An oversized file is refused before it is opened; the read below is bounded again, since the
    // file may grow in between.
    if (::fstatat(root.get(), "package.source.json", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > descriptor_limit)
        return invalid_source;
    Fd file(::openat(root.get(), "package.source.json",
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return invalid_source;
    const auto bytes = detail::read_all(file.get(), descriptor_limit);
    if (!bytes) return invalid_source;
    return parse_descriptor(*bytes);
}

Result<ContentMap> collect_content(const std::filesystem::path& source,
                                   const SourceDescriptor& descriptor) {
    const auto root = ORVEL_TRY(open_source_root(source));
    ContentMap map;
    // The empty prefix makes the paths start without a slash, as the allowed paths do.
    ORVEL_TRY(collect_directory(root.get(), "", descriptor, map));
    return map;
}

}  // namespace companion_builder
