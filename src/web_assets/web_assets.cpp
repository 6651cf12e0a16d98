/*
 * Looks up embedded files by exact path and pairs each with a content type derived from its
 * extension. A lookup is a binary search over the raw table, and a hit becomes an Entry whose
 * views point into the embedded data, so no file bytes are copied. The page lookup tries the exact
 * path first and falls back to the index page for paths that look like routes.
 */
#include "orvel/web_assets/web_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "entries.hpp"

namespace orvel::web_assets {

namespace {

Entry make(const detail::RawEntry& raw) {
    const std::string_view path(raw.path);
    return Entry{
        path, mime_type(path),
        std::span<const std::uint8_t>(raw.begin, static_cast<std::size_t>(raw.end - raw.begin))};
}

}  // namespace

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".avif", "image/avif"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: /v1.2/readme has no extension and gets the
    // default type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const auto extension = path.substr(dot);
    for (const auto& [ext, mime] : kTypes) {
        if (extension.size() == ext.size() &&
            std::equal(ext.begin(), ext.end(), extension.begin(), [](char a, char b) {
                // Folds just the path's character, so kTypes must stay in lower case; .PNG then
                // matches .png.
                return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
            })) {
            return mime;
        }
    }
    return "application/octet-stream";
}

std::optional<Entry> find(std::string_view path) {
    const auto* begin = detail::kEntries;
    const auto* end = detail::kEntries + detail::kEntryCount;
    // Gives the first entry not less than `path`, which may be a different file or the end, hence
    // the check for equality below.
    const auto* found = std::lower_bound(
        begin, end, path,
        [](const detail::RawEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    if (found == end || std::string_view(found->path) != path) return std::nullopt;
    return make(*found);
}

std::optional<Entry> find_page(std::string_view path) {
    if (auto entry = find(path)) return entry;
    if (!path.starts_with('/') || path.starts_with("/assets/")) return std::nullopt;
    // The path starts with a slash, so rfind succeeds. /app/settings yields "settings" and gets
    // the index page; /app/logo.png has a dot and stays missing.
    const auto name = path.substr(path.rfind('/') + 1);
    if (name.find('.') != std::string_view::npos) return std::nullopt;
    return find("/index.html");
}

std::vector<Entry> all() {
    std::vector<Entry> out;
    out.reserve(detail::kEntryCount);
    for (std::size_t i = 0; i < detail::kEntryCount; ++i) out.push_back(make(detail::kEntries[i]));
    return out;
}

}  // namespace orvel::web_assets
