#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "orvel/app/app.hpp"
#include "orvel/shell/gtk.hpp"
#include "orvel/shell/plugins/gtk.hpp"
#include "orvel/web_assets/web_assets.hpp"

namespace orvel::app {

int run_application(const std::function<void(const shell::AppHandle&)>& on_built) {
    shell::Builder builder = assemble();
    const config::Context context = materialise_or_exit();

    shell::Config config = context.shell_config();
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
