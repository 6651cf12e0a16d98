// One launch of the real GTK shell with the stand-in local service: prints the milliseconds from
// the start of the program to the "orvel://sidecar-ready" event, then exits. launch_to_ready.sh
// runs it several times under a virtual display and reports the median.
//   usage: bench_sidecar_gtk <resource dir> <data dir>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "orvel/shell/gtk.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace shell = orvel::shell;

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    if (argc != 3) return 2;
    const std::filesystem::path resources = argv[1];
    const std::filesystem::path data = argv[2];

    auto neighbours = std::make_shared<orvel::SidecarNeighbours>();
    neighbours->resource_dir = [resources] { return resources; };
    neighbours->companion_dirs = [data] { return orvel::CompanionDirs{data, data}; };
    neighbours->log_line = [](std::string_view) {};
    // Stands in for the page's listener: the first ready event ends the run.
    neighbours->activate_main_window = [started]() -> std::expected<void, std::string> {
        auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        std::printf("%.1f\n", ms.count());
        std::fflush(stdout);
        return {};
    };

    shell::Builder builder;
    builder.manage(std::make_shared<orvel::SidecarState>());
    builder.manage(neighbours);
    builder.setup([](shell::AppHandle& app) -> std::expected<void, shell::Error> {
        auto g = orvel::spawn_sidecar(app);
        if (!g) return std::unexpected(shell::Error{g.error()});
        // Publication emits the event, then brings the window forward: end once that happened.
        app.spawn_task([app] {
            auto state = app.state<orvel::SidecarState>();
            while (orvel::current_handle_snapshot(*state).port == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            app.request_exit(0);
        });
        return {};
    });
    shell::Config config;
    config.identifier = "app.orvel.sidecarbench";
    config.single_instance = false;
    config.data_directory = data / "web";
    config.windows.push_back(shell::WindowConfig{.label = "main", .url = "index.html"});
    config.assets = [](std::string_view) -> std::optional<shell::Asset> { return std::nullopt; };

    auto app = shell::gtk::App::build(std::move(builder), std::move(config));
    if (!app) return 3;
    const int code = app->run([](shell::AppHandle& handle, const shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::Exit) orvel::kill_sidecar(handle);
    });
    std::fflush(stdout);
    _exit(code);
}
