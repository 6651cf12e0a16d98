#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "orvel/app/app.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/shell/gtk.hpp"
#include "orvel/shell/plugins/gtk.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "orvel/web_assets/web_assets.hpp"

namespace orvel::app {
namespace {

namespace fs = std::filesystem;

// The main window's colour as the page last painted it ("#rrggbb"), so that the next start opens
// in the theme the user chose rather than in the built-in dark one.
constexpr std::string_view kColourFile = "main-window-colour";

std::optional<std::uint32_t> parse_colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(1)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::uint32_t> remembered_colour(const fs::path& file) {
    auto text = capture::read_file_no_follow(file, 64);
    if (!text) return std::nullopt;
    return parse_colour(*text);
}

// Writes the newest colour on the blocking pool, one write at a time.
struct ColourMemory {
    shell::AppHandle app;
    fs::path file;
    std::mutex mutex;
    std::string shown;    // what the file holds or is about to hold
    std::string pending;  // the next text to write; empty: none
    bool writing = false;

    void remember(std::string text) {
        {
            std::lock_guard lock(mutex);
            if (text == shown) return;
            shown = pending = std::move(text);
            if (writing) return;
            writing = true;
        }
        app.spawn_blocking([this] {
            for (;;) {
                std::string next;
                {
                    std::lock_guard lock(mutex);
                    if (pending.empty()) {
                        writing = false;
                        return;
                    }
                    next = std::exchange(pending, std::string());
                }
                std::error_code ec;
                fs::create_directories(file.parent_path(), ec);
                if (auto written = capture::atomic_write(file, next); !written)
                    std::fprintf(stderr,
                                 "[orvel] Fensterfarbe konnte nicht gespeichert werden: %s\n",
                                 written.error().message.c_str());
            }
        });
    }
};

// Tells native code the colour of the page's "theme-color" now and after every change; the page
// keeps that tag in step with the theme it shows.
constexpr const char* kColourHandler = "orvelWindowColour";
constexpr std::string_view kColourScript = R"JS((() => {
  const post = () => {
    const colour = document.querySelector('meta[name="theme-color"]')?.getAttribute('content');
    if (colour) window.webkit.messageHandlers.orvelWindowColour.postMessage(colour);
  };
  const watch = () => {
    post();
    const tag = document.querySelector('meta[name="theme-color"]');
    if (tag) new MutationObserver(post).observe(tag, { attributes: true, attributeFilter: ['content'] });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, { once: true });
  else watch();
})();)JS";

void on_colour_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parse_colour(text)) static_cast<ColourMemory*>(data)->remember(std::move(text));
}

}  // namespace

int run_application(const std::function<void(const shell::AppHandle&)>& on_built) {
    shell::Builder builder = assemble();
    const config::Context context = materialise_or_exit();

    shell::Config config = context.shell_config();
    const auto settings = shell::plugins::config_dir(config.identifier);
    const fs::path colour_file = settings ? *settings / kColourFile : fs::path();
    if (!colour_file.empty()) {
        if (auto colour = remembered_colour(colour_file)) {
            for (auto& window : config.windows)
                if (window.label == "main" && window.background) window.background = *colour;
        }
        // Once main exists it tells us every colour its page paints. Kept until the process ends.
        builder.setup([colour_file](shell::AppHandle& app) -> std::expected<void, shell::Error> {
            auto* view = static_cast<WebKitWebView*>(shell::gtk::native_web_view(app, "main"));
            if (view == nullptr) return {};
            auto* memory = new ColourMemory{app, colour_file, {}, {}, {}, false};
            if (auto shown = remembered_colour(colour_file)) {
                char text[8];
                std::snprintf(text, sizeof text, "#%06x", *shown);
                memory->shown = text;
            }
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
            g_signal_connect(content,
                             (std::string("script-message-received::") + kColourHandler).c_str(),
                             G_CALLBACK(on_colour_message), memory);
            if (!webkit_user_content_manager_register_script_message_handler(content,
                                                                             kColourHandler))
                return {};
            const std::string script(kColourScript);
            WebKitUserScript* user_script = webkit_user_script_new(
                script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, user_script);
            webkit_user_script_unref(user_script);
            // The page that is loading already started without the script.
            (void)app.eval("main", script);
            return {};
        });
    }
    config.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        auto entry = web_assets::find_page(path);
        if (!entry) return std::nullopt;
        return shell::Asset{entry->bytes, entry->mime};
    };
    // The development server is a build tool: used only when asked for (debug builds only).
    if (std::getenv("ORVEL_DEV_SERVER") != nullptr) {
        const auto& dev = context.config.dev_server;
        config.dev_url = dev.scheme + "://" + dev.host + ":" + std::to_string(dev.port);
    }

    auto app = shell::gtk::App::build(std::move(builder), std::move(config));
    if (!app) shell::fail_start("the application could not be built: " + app.error().message);
    shell::plugins::gtk::install(app->handle());
    if (on_built) on_built(app->handle());
    return app->run(on_run_event);
}

void run() {
    const int code = run_application();
    std::fflush(stdout);
    std::fflush(stderr);
    // Managed state is not torn down: the local service was killed on the final exit event.
    _exit(code);
}

}  // namespace orvel::app
