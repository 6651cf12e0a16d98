// The embedded front end: every built file is in the program under its path, with its MIME type.
#include "orvel/web_assets/web_assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel/config/builtin.hpp"

namespace assets = orvel::web_assets;

// Checks the assets compiled into the program: lookup by path, MIME type by extension, the
// fallback for router paths and the version string in the scripts. The tests read the real
// embedded bytes, so their outcome depends on the front end that was built in. find knows embedded
// paths only, while find_page also answers routes with the index page.
TEST(WebAssets, HoldsTheBuiltIndexPageAndItsReferencedFiles) {
    auto index = assets::find("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    const std::string html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
    EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos);
    // Every script and style the page names is embedded under that path.
    int referenced = 0;
    for (const std::string attribute : {"src=\"", "href=\""}) {
        for (auto at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            // Cuts the value out between the quotes: src="./assets/a.js" gives ./assets/a.js, and
            // dropping the dot leaves /assets/a.js, the form find expects.
            const auto begin = at + attribute.size();
            std::string path = html.substr(begin, html.find('"', begin) - begin);
            if (path.starts_with("./")) path.erase(0, 1);
            // Values that do not start at the root, such as full URLs, are not embedded paths and
            // are passed over.
            if (!path.starts_with("/")) continue;
            ++referenced;
            EXPECT_TRUE(assets::find(path).has_value()) << path;
        }
    }
    // Without this, a page in which no reference was recognised would pass unchecked.
    EXPECT_GE(referenced, 1);
    EXPECT_FALSE(assets::find("/missing.html").has_value());
    EXPECT_FALSE(assets::find("index.html").has_value()) << "paths start at the root";
}

TEST(WebAssets, NamesMimeTypesByExtension) {
    // The edge cases: .CSS matches despite its case, the dot in /dir.v2/file belongs to a folder,
    // and an unlisted ending such as .zip falls back to plain bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/app.js", "text/javascript; charset=utf-8"},
        {"/a/app.CSS", "text/css; charset=utf-8"},
        {"/font.woff2", "font/woff2"},
        {"/img.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/engine.wasm", "application/wasm"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
        {"/archive.zip", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(assets::mime_type(path), mime) << path;
}

TEST(WebAssets, FrontEndCarriesTheNativeBuildsVersion) {
    const std::string version(orvel::config::build_version());
    bool found = false;
    for (const auto& entry : assets::all()) {
        if (!entry.path.ends_with(".js")) continue;
        const std::string_view text(reinterpret_cast<const char*>(entry.bytes.data()),
                                    entry.bytes.size());
        // The version must fill a whole string literal: with its quotes, 1.2.3 is not found inside
        // 11.2.34.
        for (const std::string quote : {"\"", "'", "`"})
            found = found || text.find(quote + version + quote) != std::string_view::npos;
    }
    EXPECT_TRUE(found) << "no script holds the version " << version;
}

TEST(WebAssets, AnswersTheIndexPageForRouterPathsButNotForMissingFiles) {
    const auto index = assets::find("/index.html");
    ASSERT_TRUE(index.has_value());
    // A dot in the last segment marks a file, and /assets/chunk is refused even without one. A
    // path without a leading slash gets no page either.
    const std::pair<const char*, bool> cases[] = {
        {"/app", true},
        {"/app/", true},
        {"/app/travel/7/pages/3", true},
        {"/login", true},
        {"/assets/missing.js", false},
        {"/assets/chunk", false},
        {"/missing.html", false},
        {"/favicon.ico", false},
        {"/app/travel/7/picture.png", false},
        {"app", false},
    };
    for (const auto& [path, page] : cases) {
        const auto entry = assets::find_page(path);
        EXPECT_EQ(entry.has_value(), page) << path;
        // Equal addresses, not just equal contents, show that a route gets the embedded index page
        // itself.
        if (entry && page) EXPECT_EQ(entry->bytes.data(), index->bytes.data()) << path;
    }
    // Real files are answered as themselves.
    for (const auto& entry : assets::all())
        EXPECT_EQ(assets::find_page(entry.path)->path, entry.path);
}
