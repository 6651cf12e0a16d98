// The first of the two authorisation checks: which window, on which page, may call which command.
// A refusal has no side effect and writes no log line.
#include <algorithm>
#include <cctype>

#include "orvel/config/access.hpp"

namespace orvel::config {
namespace {

// Length in bytes of the UTF-8 character starting at a position, taken from its lead byte. A stray
// continuation byte counts as 1, and a truncated character is cut to what is left: 0xE2 with two
// bytes remaining gives 2, not 3. The position must lie inside the text.
std::size_t code_point_length(std::string_view text, std::size_t at) {
    auto c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
    return std::min(n, text.size() - at);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://authority" of a URL, lower-cased; none when the URL has no authority or carries
// user information (which could make a foreign host look like ours).
std::optional<std::string> origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    auto scheme = url.substr(0, sep);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    auto rest = url.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // Spaces, control characters and backslashes are refused because URL parsers disagree on where
    // the host ends when they occur.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
    return lower(scheme) + "://" + lower(authority);
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::ranges::any_of(patterns, [&](const auto& p) { return wildcard_match(p, text); });
}

// A scope value that is no object, or has no string under "url", matches nothing; in a deny list
// it therefore blocks nothing either.
bool value_matches(const nlohmann::json& value, std::string_view url) {
    if (!value.is_object()) return false;
    auto it = value.find("url");
    return it != value.end() && it->is_string() && wildcard_match(it->get<std::string>(), url);
}

}  // namespace

// The part before the first colon: "opener:open_url" gives "opener", while "app_lock_status" gives
// none. The result is a view into the caller's text and must not outlive it.
std::optional<std::string_view> plugin_of(std::string_view command) {
    auto colon = command.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return command.substr(0, colon);
}

// Matches the whole text, case-sensitively, with * for any run and ? for one character. Only the
// latest star is remembered: on a mismatch it swallows one more character and matching resumes
// behind it. With "a*c" on "abcbc" the c at index 2 fits first, the text goes on, so the star
// grows until the final c matches.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            t += code_point_length(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // Growing by whole characters keeps a later ? from starting in the middle of one.
            star_text += code_point_length(text, star_text);
            t = star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

AccessAuthority::AccessAuthority(ResolvedAccess table, std::vector<std::string> app_origins)
    : table_(std::move(table)) {
    // Origins are normalised exactly like page URLs, so is_local can compare plain strings. An
    // entry that origin_of rejects is dropped and matches no page.
    for (const auto& origin : app_origins)
        if (auto o = origin_of(origin)) app_origins_.push_back(*o);
}

bool AccessAuthority::is_local(const CallSource& source) const {
    if (!source.top_frame) return false;
    // An explicit verdict from the caller takes precedence over the page URL.
    if (source.local) return *source.local;
    auto origin = origin_of(source.page_url);
    return origin && std::ranges::find(app_origins_, *origin) != app_origins_.end();
}

std::optional<Admission> AccessAuthority::admit(std::string_view command,
                                                const CallSource& source) const {
    // Only the top frame of our own web views may reach native code at all.
    if (!source.top_frame) return std::nullopt;
    // One denial anywhere refuses the command for every window and page; the windows and context
    // stored with the denial are not consulted.
    if (table_.denied.contains(command)) return std::nullopt;
    auto allowed = table_.allowed.find(command);
    if (allowed == table_.allowed.end()) return std::nullopt;
    bool local = is_local(source);
    Admission admission;
    for (const auto& entry : allowed->second) {
        // An entry without a URL pattern serves local pages only. One with a pattern serves only
        // pages that are not local and whose full URL matches, so a remote grant never covers our
        // own pages.
        bool context_fits =
            entry.remote_url ? !local && wildcard_match(*entry.remote_url, source.page_url) : local;
        if (!context_fits) continue;
        // Either label is enough, and an empty list matches nothing.
        if (any_match(entry.webviews, source.webview_label) ||
            any_match(entry.windows, source.window_label))
            admission.entries.push_back(entry);
    }
    if (admission.entries.empty()) return std::nullopt;
    return admission;
}

// Collects the scopes attached to the admitted entries, then the global scope of the command's
// plug-in. An entry without a scope key adds nothing.
std::vector<Scope> AccessAuthority::scopes(std::string_view command,
                                           const Admission& admission) const {
    std::vector<Scope> out;
    for (const auto& entry : admission.entries)
        if (entry.scope_key)
            if (auto s = table_.command_scopes.find(*entry.scope_key);
                s != table_.command_scopes.end())
                out.push_back(s->second);
    if (auto plugin = plugin_of(command))
        if (auto g = table_.global_scopes.find(*plugin); g != table_.global_scopes.end())
            out.push_back(g->second);
    return out;
}

bool AccessAuthority::url_allowed(std::string_view command, const Admission& admission,
                                  std::string_view url) const {
    // Deny values of all scopes are checked before any allow value, so a denial in one scope
    // outweighs permission in another. With no scopes at all the answer is false: a URL needs an
    // explicit match.
    auto all = scopes(command, admission);
    for (const auto& scope : all)
        if (std::ranges::any_of(scope.deny, [&](const auto& v) { return value_matches(v, url); }))
            return false;
    for (const auto& scope : all)
        if (std::ranges::any_of(scope.allow, [&](const auto& v) { return value_matches(v, url); }))
            return true;
    return false;
}

std::string access_refused_error(std::string_view command) {
    return "command `" + std::string(command) + "` is not allowed by the access list";
}

}  // namespace orvel::config
