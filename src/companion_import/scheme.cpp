/*
 * Answers requests for companion images by turning the address into a companion id and an asset
 * path, then asking the asset lookup for checked bytes. The handler tests the method first, then
 * the address, and only then whether the import state exists, so a malformed address gets 404 even
 * while there is no store. The asset's SHA-256 becomes the entity tag, and a client that already
 * holds that tag gets 304 with no body. No state is kept here between requests.
 */
#include <algorithm>

#include "orvel/companion_import/companion_import.hpp"
#include "orvel/companion_package/companion_package.hpp"

namespace orvel {
namespace {

constexpr std::string_view scheme_prefix = "orvel-companion://";
// The address carries no version, so an upgrade changes the image behind it. A client may keep its
// copy but has to ask again before using it, and the entity tag keeps that question cheap.
constexpr std::string_view cache_control = "private, max-age=0, must-revalidate";

shell::SchemeResponse bare(int status) {
    return shell::SchemeResponse{status, {}, {}};
}

bool segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Nothing is decoded: "%" is simply not a character a segment may hold.
bool valid_asset_path(std::string_view path) {
    // "presentation/card.webp" gives "presentation" up to the slash at 12, then "card.webp" from
    // 13 on, and is accepted there.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            !std::all_of(segment.begin(), segment.end(), segment_char))
            return false;
        if (slash == std::string_view::npos) return true;
        // After a trailing slash start equals the path's size; substr then yields an empty
        // segment, which the next round refuses.
        start = slash + 1;
    }
}

}  // namespace

std::optional<CompanionAssetAddress> companion_asset_address(std::string_view uri) {
    if (!uri.starts_with(scheme_prefix)) return std::nullopt;
    const std::string_view rest = uri.substr(scheme_prefix.size());
    if (rest.find('?') != std::string_view::npos) return std::nullopt;  // any query, even empty
    const std::size_t slash = rest.find('/');
    // Without a slash this takes all of the rest; the missing path is refused below.
    const std::string_view host = rest.substr(0, slash);
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;  // refused, not lower-cased
    if (slash == std::string_view::npos || rest.size() <= slash + 1) return std::nullopt;
    const std::string_view path = rest.substr(slash + 1);
    if (!companion_package::valid_companion_id(host) || !valid_asset_path(path))
        return std::nullopt;
    CompanionAssetAddress address{std::string(host), std::string(path)};
    // Replaced after the checks, so the alias had to pass them too. The full path is accepted as
    // well and gives an equal address.
    if (address.asset_path == "presentation/card.webp")
        address.asset_path = "companion/presentation/card.webp";
    return address;
}

namespace {

// The name must be given in lower case, because only the request's key is folded. The first match
// wins, and the view points into the request, which must outlive it.
std::optional<std::string_view> header(const shell::SchemeRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // tolower is undefined for negative values, which a plain char can hold.
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return value;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// True when the list names the tag or is "*", meaning the client's copy is still current. For
// W/"aa", "bb" and the tag "bb", the first element is compared as "aa" and the second matches.
bool none_match(std::string_view value, std::string_view tag) {
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
        return false;  // as if the header were absent
    std::size_t start = 0;
    // The bound is inclusive so that an empty value or a trailing comma yields one last empty
    // element, which matches nothing.
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        std::string_view element = trim(value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (element == "*") return true;
        if (element.starts_with("W/")) element.remove_prefix(2);
        if (element == tag) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

}  // namespace

shell::SchemeResponse companion_asset_response(const shell::AppHandle& app,
                                               const shell::SchemeRequest& request) {
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return bare(405);
    const auto address = companion_asset_address(request.uri);
    if (!address) return bare(404);
    // A start held by an interrupted restore has no store yet.
    auto state = app.state<CompanionImportState>();
    if (!state) return bare(503);
    auto asset = companion_install::resolve_effective_current_asset(
        state->data_root(), state->shipped_store(), state->app_version(), address->companion_id,
        address->asset_path);
    if (!asset) return bare(404);

    const std::string tag = "\"" + asset->sha256 + "\"";
    // The asset has been read and checked by now, so a 304 saves the transfer, not the lookup.
    if (auto condition = header(request, "if-none-match");
        condition && none_match(*condition, tag)) {
        return shell::SchemeResponse{304,
                                     {{"Cache-Control", std::string(cache_control)},
                                      {"ETag", tag},
                                      {"content-security-policy", asset->content_security_policy}},
                                     {}};
    }
    shell::SchemeResponse response{200,
                                   {{"Content-Type", asset->mime},
                                    {"Cache-Control", std::string(cache_control)},
                                    {"ETag", tag},
                                    {"content-security-policy", asset->content_security_policy}},
                                   {}};
    // HEAD takes the same path as GET, so its status and headers agree with what GET would send.
    if (!head) response.body = std::move(asset->bytes);
    return response;
}

}  // namespace orvel
