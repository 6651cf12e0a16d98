// Errors, names, paths and the start-up anchor.
#include <climits>
#include <cstdlib>
#include <vector>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup {
namespace {

// Indexed by the numeric value of Error, so the rows must stay in the enum's order. Several errors
// share one text on purpose of lookup by index: Io, Unsafe and StateConflict all read
// "native_io_failed".
constexpr std::string_view kTexts[] = {
    "native_io_failed",               // Io
    "insufficient_space",             // InsufficientSpace
    "native_io_failed",               // Unsafe
    "destination_exists",             // DestinationExists
    "operation_busy",                 // OperationBusy
    "cancelled",                      // Cancelled
    "archive_limit",                  // ArchiveLimit
    "archive_authentication_failed",  // HeaderMissing
    "archive_authentication_failed",  // Authentication
    "archive_digest_changed",         // DigestChanged
    "recovery_state_invalid",         // RecoveryStateInvalid
    "generation_changed",             // GenerationChanged
    "restore_root_changed",           // RestoreRootChanged
    "native_io_failed",               // StateConflict
};

// Components of an absolute path with "." and empty ones dropped; nullopt when unsafe.
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    // The parts are views into `path`, so they are valid only as long as the caller's text is.
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash ends cleanly: for "/a/" the last round
    // starts at 3, finds an empty part and drops it.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // Refused rather than folded, because after a symbolic link ".." need not lead back to the
        // textual parent.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(std::span<const std::string_view> parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace

std::string_view error_text(Error error) {
    const auto index = static_cast<std::size_t>(error);
    return index < std::size(kTexts) ? kTexts[index] : kTexts[0];
}

// Codes 0 and above 12 fall back to the first text. StateConflict, at index 13, has that same
// text, so it reads the same by either route.
std::string_view error_text_for_code(std::uint8_t code) {
    if (code >= 1 && code <= 12) return kTexts[code];
    return kTexts[0];
}

// Errors not listed here, such as ENOENT or EACCES, become Io.
Error error_from_errno(int err) {
    if (err == ENOSPC || err == EDQUOT) return Error::InsufficientSpace;
    if (err == EEXIST) return Error::DestinationExists;
    return Error::Io;
}

// Accepts exactly one directory entry name, so joining the result to a directory cannot lead out
// of it or deeper than one level.
Result<std::string> name(std::string_view component) {
    if (component.empty() || component == "." || component == "..") {
        return detail::fail(Error::Unsafe);
    }
    if (component.find('/') != std::string_view::npos ||
        component.find('\0') != std::string_view::npos) {
        return detail::fail(Error::Unsafe);
    }
    return std::string(component);
}

// Works on the text alone, without touching the disk: "/a//./b/" becomes "/a/b".
Result<std::string> absolute(std::string_view path) {
    const auto parts = components(path);
    if (!parts) return detail::fail(Error::Unsafe);
    return join(*parts);
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and lowercase hex elsewhere. Ids go into
// file names, so this also rules out slashes, and refusing capitals leaves one spelling per id.
Result<void> operation_id(std::string_view text) {
    if (text.size() != 36) return detail::fail(Error::Unsafe);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return detail::fail(Error::Unsafe);
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return detail::fail(Error::Unsafe);
    }
    return {};
}

// "/srv/data" splits into "/srv" and "data", and "/data" into "/" and "data". The root itself is
// refused, having no last name.
Result<SplitPath> split_path(std::string_view path) {
    const auto parts = components(path);
    if (!parts || parts->empty()) return detail::fail(Error::Unsafe);
    const std::span<const std::string_view> all(*parts);
    return SplitPath{join(all.first(all.size() - 1)), std::string(all.back())};
}

std::string join_path(std::string_view directory, std::string_view entry) {
    std::string out(directory);
    if (out.empty() || out.back() != '/') out += '/';
    out += entry;
    return out;
}

Result<std::string> resolve_anchor(std::string_view path) {
    const auto parts = components(path);
    if (!parts) return detail::fail(Error::Unsafe);
    // Handled apart because size() - 1 below would wrap around for an empty list.
    if (parts->empty()) return std::string("/");
    const std::span<const std::string_view> all(*parts);
    // Walk up from the folder that holds the final name until an ancestor exists.
    for (std::size_t keep = all.size() - 1;; --keep) {
        const std::string prefix = join(all.first(keep));
        char resolved[PATH_MAX];
        if (sys::realpath(prefix.c_str(), resolved) != nullptr) {
            std::string out(resolved);
            // The names below the found ancestor are added back unresolved. For "/a/b/c" where
            // "/a/b" is missing and "/a" resolves to "/x", the result is "/x/b/c". The final name
            // is never resolved, even if it exists as a link.
            for (const auto part : all.subspan(keep)) out = join_path(out, part);
            return out;
        }
        // Only a missing ancestor continues the walk; other errors end it. Stopping at keep == 0
        // also keeps the counter from wrapping.
        if (errno != ENOENT || keep == 0) return detail::fail_errno();
    }
}

}  // namespace orvel::backup
