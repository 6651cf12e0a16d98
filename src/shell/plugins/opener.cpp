/*
 * Opens URLs with the desktop's default program and shows files in the file manager, for native
 * callers and for pages. A page's command goes through the plugin's handle, which checks the
 * argument, asks the configured check about URLs, and then moves the blocking work to another
 * thread. Revealing an item first asks the file manager over D-Bus and falls back to opening the
 * parent folder through open_url. The check itself can be built from the allow and deny lists of
 * the caller's grant.
 */
#include "orvel/shell/plugins/opener.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "glib_thread.hpp"

namespace orvel::shell::plugins {

namespace {

using detail::GErrorPtr;

// In bytes: a URL of 65536 bytes is accepted, one of 65537 is refused.
constexpr std::size_t kMaxUrl = 64 * 1024;
constexpr int kFileManagerTimeoutMs = 10000;  // long enough for the file manager to be started

using GCharPtr = orvel::platform::GMallocPtr<gchar>;

std::string message_of(const GErrorPtr& error) {
    return error ? error->message : "unknown error";
}

// Asks the file manager to show the item, and waits for its reply. The uri must be a complete file
// URI, as reveal_item_in_dir builds it.
std::expected<void, Error> show_items(const std::string& uri) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    GErrorPtr error(raw);
    if (!bus) return std::unexpected(Error{"no session bus: " + message_of(error)});
    // g_bus_get_sync returns a reference to a shared connection. This gives back only that
    // reference and does not close the bus for others.
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> connection(bus, g_object_unref);
    // The array ends with nullptr because "^as" reads strings up to that mark. The second value,
    // an empty string, is the startup id.
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw);
    // raw is still null after the successful bus lookup, as GLib requires of an error pointer that
    // is passed in again.
    error.reset(raw);
    if (!reply) {
        if (error && g_dbus_error_is_remote_error(error.get()))
            g_dbus_error_strip_remote_error(error.get());
        return std::unexpected(Error{"no file manager showed it: " + message_of(error)});
    }
    g_variant_unref(reply);
    return {};
}

// A payload that is not an object, a missing key and a value that is not a string all give
// nullopt, so handle reports them with one message.
std::optional<std::string> text_field(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  const shell = window.__ORVEL__;
  if (window.top !== window || !shell || Object.prototype.hasOwnProperty.call(shell, 'opener')) return;
  Object.defineProperty(shell, 'opener', {
    value: Object.freeze({
      openUrl: (url) => shell.invoke('opener:open_url', { url: String(url) }),
      revealItemInDir: (path) => shell.invoke('opener:reveal_item_in_dir', { path: String(path) }),
    }),
    writable: false, configurable: false, enumerable: true,
  });
})();
)JS";

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(OpenerOptions options) : options_(std::move(options)) {}
    std::string name() const override { return "opener"; }
    std::vector<std::string> page_scripts() const override { return {std::string(kPageScript)}; }

    bool handle(std::string_view command, Invocation& invocation) override {
        // Refused by name, so the page gets a clear reason; returning false would mark the command
        // as unknown.
        if (command == "open_path") {
            invocation.responder.reject(Json("opening a file path is not allowed"));
            return true;
        }
        const bool reveal = command == "reveal_item_in_dir";
        if (!reveal && command != "open_url") return false;
        const char* key = reveal ? "path" : "url";
        auto value = text_field(invocation.payload.json, key);
        if (!value) {
            invocation.responder.reject(Json("invalid args `" + std::string(key) +
                                             "` for command " + invocation.command +
                                             ": expected a string"));
            return true;
        }
        // With no check configured, every URL is refused. The check reads the invocation, so it
        // has to run before the responder is moved out below.
        if (!reveal && !(options_.url_allowed && options_.url_allowed(invocation, *value))) {
            invocation.responder.reject(
                Json("command " + invocation.command + " not allowed for this URL"));
            return true;
        }
        // Launching a program or waiting for the file manager can take seconds, so it runs away
        // from the calling thread. The lambda owns its text and responder, because it can outlive
        // this call.
        invocation.app.spawn_blocking([reveal, value = std::move(*value),
                                       responder = std::move(invocation.responder)]() mutable {
            auto done = reveal ? reveal_item_in_dir(value) : open_url(value);
            done ? (void)responder.resolve(nullptr)
                 : (void)responder.reject(Json(done.error().message));
        });
        return true;
    }

private:
    OpenerOptions options_;
};

}  // namespace

std::expected<void, Error> open_url(std::string_view url) {
    // A null byte would end the C string early, and a shorter URL would be launched than the one
    // that was checked.
    if (url.empty() || url.size() > kMaxUrl || url.find('\0') != std::string_view::npos) {
        return std::unexpected(Error{"not a URL"});
    }
    const std::string text(url);
    GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme) return std::unexpected(Error{"not a URL: it has no scheme"});
    GError* raw = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    if (!launched) return std::unexpected(Error{"cannot open the URL: " + message_of(error)});
    return {};
}

// Success means that the file manager took the request or that the parent folder was opened. In
// the second case the item itself is not selected.
std::expected<void, Error> reveal_item_in_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.empty()) return std::unexpected(Error{"cannot reveal an empty path"});
    // g_filename_to_uri accepts absolute paths only. A relative path is resolved against the
    // process's current folder.
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(absolute, ec)) {
        return std::unexpected(
            Error{"cannot reveal " + path.string() + ": no such file or folder"});
    }
    GError* raw = nullptr;
    GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!uri)
        return std::unexpected(Error{"cannot reveal " + path.string() + ": " + message_of(error)});
    auto shown = show_items(uri.get());
    if (shown) return {};
    // No file manager speaks the interface: open the folder that holds the item instead.
    GCharPtr parent(g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr));
    if (!parent) return std::unexpected(shown.error());
    auto opened = open_url(parent.get());
    if (opened) return {};
    return std::unexpected(Error{"cannot reveal " + path.string() + ": " + shown.error().message +
                                 "; " + opened.error().message});
}

// Builds a check that can be used as url_allowed. The pattern rules are left entirely to matches,
// which the returned function owns.
UrlScopeCheck url_scope_check(
    std::function<bool(std::string_view pattern, std::string_view url)> matches) {
    return [matches = std::move(matches)](const Invocation& invocation, std::string_view url) {
        auto hit = [&](const std::vector<Json>& values) {
            return std::ranges::any_of(values, [&](const Json& value) {
                // Entries that are not objects, or that have no string under "url", match nothing.
                if (!value.is_object()) return false;
                auto pattern = value.find("url");
                return pattern != value.end() && pattern->is_string() &&
                       matches(pattern->get_ref<const std::string&>(), url);
            });
        };
        // All deny lists are read before any allow list, so the order of the scopes does not
        // matter. If the first scope allows a URL and the second denies it, the answer is false. A
        // URL that no list mentions is refused too.
        for (const auto& scope : invocation.grant.scopes) {
            if (hit(scope.deny)) return false;
        }
        for (const auto& scope : invocation.grant.scopes) {
            if (hit(scope.allow)) return true;
        }
        return false;
    };
}

std::unique_ptr<Plugin> opener_plugin(OpenerOptions options) {
    return std::make_unique<OpenerPlugin>(std::move(options));
}

}  // namespace orvel::shell::plugins
