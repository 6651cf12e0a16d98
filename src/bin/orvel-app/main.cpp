// Temporary entry: brings up the shell with the embedded front end and shows the main window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "orvel/shell/gtk.hpp"
#include "orvel/web_assets/web_assets.hpp"

namespace shell = orvel::shell;

int main() {
    shell::Config config;
    config.product_name = "Orvel";
    config.version = "1.0.1";
    config.identifier = "app.orvel.orvel";
    config.windows.push_back(shell::WindowConfig{
        .label = "main", .url = "index.html", .title = "Orvel", .inner_size = {1200, 800}});
    config.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        auto entry = orvel::web_assets::find(path);
        if (!entry) return std::nullopt;
        return shell::Asset{entry->bytes, entry->mime};
    };
    // The development server is used only when asked for, and only a debug build trusts it.
    if (std::getenv("ORVEL_DEV_SERVER")) config.dev_url = "http://localhost:1420";

    shell::Builder builder;
    builder.setup([](shell::AppHandle& app) -> std::expected<void, shell::Error> {
        auto main_window = app.window("main");
        if (!main_window) return std::unexpected(shell::Error{"the main window is missing"});
        if (auto shown = main_window->show(); !shown) return shown;
        return main_window->set_focus();
    });

    auto app = shell::gtk::App::build(std::move(builder), std::move(config));
    if (!app) shell::fail_start("the application could not be built: " + app.error().message);
    const int code = app->run();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
