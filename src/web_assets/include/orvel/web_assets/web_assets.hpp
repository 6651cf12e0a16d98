#pragma once
// The built front end (web-dist in the build tree), embedded in the program at build time. Nothing
// is read from disk.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvel::web_assets {

struct Entry {
    std::string_view path;  // from the root, e.g. "/index.html"
    std::string_view mime;
    std::span<const std::uint8_t> bytes;
};

std::optional<Entry> find(std::string_view path);
// What the app scheme answers for `path`: the file itself, or the index page for a path of the
// front end's router (no file name extension, not in the build's asset folder), so that a reload
// at /app or deeper starts the front end again. A missing file stays missing.
std::optional<Entry> find_page(std::string_view path);
std::vector<Entry> all();
// The Content-Type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace orvel::web_assets
