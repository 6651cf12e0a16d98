// What a user waits for before the front end can talk to the local service.
//   SpawnToReady: orvel::spawn_sidecar to the "orvel://sidecar-ready" event with the scripted test
//     service (start task, control token, environment, launch, handshake, first probe).
//   LaunchToReadyWithStandIn: the start of the application in the headless shell (windows, setup
//     hook, start) to the ready event, with the Node.js stand-in local service of tools/.
//
// Run: build/bench/sidecar/bench_sidecar   (medians are reported as *_median)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fake_host.hpp"
#include "orvel/shell/headless.hpp"

namespace {

namespace fs = std::filesystem;

// Builds a fresh directory tree: res/orvel-sidecar holds the service link and its scenario file,
// data stays empty. The returned root is the parent of both, so callers append "res" or "data"
// themselves.
fs::path prepare_resources() {
    std::string pattern = (fs::temp_directory_path() / "orvel-sidecar-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and is only usable as a path after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path root = pattern;
    fs::create_directories(root / "res" / "orvel-sidecar");
    fs::create_directories(root / "data");
    fs::create_symlink(FAKE_SIDECAR, root / "res" / "orvel-sidecar" / "orvel-sidecar");
    // The temporary stream is closed at the end of the statement, so the scenario is completely on
    // disk before any launch can read it.
    std::ofstream(root / "res" / "orvel-sidecar" / "scenario")
        << "listen\nserve user bench-token\nout QEL_SIDECAR_PORT={port}\n"
           "out QEL_SIDECAR_TOKEN=bench-token\nout QEL_SIDECAR_READY\n";
    return root;
}

void SpawnToReady(benchmark::State& state) {
    // Static because the library enters this function once per repetition; all of them share one
    // tree.
    static const fs::path root = prepare_resources();
    for (auto _ : state) {
        // A new host per iteration starts with an empty event list. With a reused one, the wait
        // below would be satisfied at once by the previous run's event.
        auto host = std::make_shared<orvel::testing::FakeHost>();
        host->resources = root / "res";
        host->dirs = {root / "data", root / "data"};
        auto started = std::chrono::steady_clock::now();
        if (!orvel::spawn_sidecar(host)) std::abort();
        bool ready = host->wait_for([&] { return !host->events.empty(); });
        // The clock is read before the result is checked and before any shutdown, so neither
        // counts towards the reported time.
        auto took = std::chrono::steady_clock::now() - started;
        if (!ready) std::abort();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        orvel::kill_sidecar(host);
        // Stopping is awaited outside the measured span, so that a service still on its way out
        // cannot slow the next launch.
        orvel::testing::FakeHost::poll_until([&] {
            // Both locks are held together so that the two values compared belong to the same
            // moment.
            std::lock_guard a(host->state.last_spawned_lock);
            std::lock_guard b(host->state.last_exit_lock);
            return host->state.last_spawned == host->state.last_exit;
        });
    }
}
// Only the seconds given to SetIterationTime count. 20 iterations in 9 repetitions make 180
// launches, of which just the aggregates are printed.
BENCHMARK(SpawnToReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void LaunchToReadyWithStandIn(benchmark::State& state) {
    fs::path launcher = fs::path(STANDIN_DIR) / "orvel-sidecar";
    // Missing packages skip this benchmark with a message instead of aborting, so the other one
    // still reports its result.
    if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws")) {
        state.SkipWithError("the stand-in's packages are not installed (scripts/setup.sh)");
        return;
    }
    // Initialised after the check above, so a skipped run leaves no temporary tree behind.
    static const fs::path root = [&] {
        auto dir = prepare_resources();
        // create_symlink fails on an existing name, so the link to the scripted service has to go
        // first.
        fs::remove(dir / "res" / "orvel-sidecar" / "orvel-sidecar");
        fs::create_symlink(launcher, dir / "res" / "orvel-sidecar" / "orvel-sidecar");
        return dir;
    }();
    for (auto _ : state) {
        auto neighbours = std::make_shared<orvel::SidecarNeighbours>();
        neighbours->resource_dir = [] { return root / "res"; };
        neighbours->companion_dirs = [] {
            return orvel::CompanionDirs{root / "data", root / "data"};
        };
        neighbours->log_line = [](std::string_view) {};
        orvel::shell::Builder builder;
        builder.manage(std::make_shared<orvel::SidecarState>());
        builder.manage(neighbours);
        builder.setup([](orvel::shell::AppHandle& app) -> std::expected<void, orvel::shell::Error> {
            if (auto g = orvel::spawn_sidecar(app); !g)
                return std::unexpected(orvel::shell::Error{g.error()});
            return {};
        });
        orvel::shell::Config config;
        config.windows.push_back(orvel::shell::WindowConfig{.label = "main", .title = "Orvel"});

        // Builder and configuration are complete by now; the span covers starting the harness,
        // including the setup hook that spawns the service.
        auto started = std::chrono::steady_clock::now();
        auto harness =
            orvel::shell::headless::Harness::start(std::move(builder), std::move(config));
        if (!harness) std::abort();
        auto ready = [&] {
            // The list also carries other events, so the ready event is looked for by name.
            for (const auto& e : (*harness)->emitted()) {
                if (e.name == orvel::kSidecarReadyEvent) return true;
            }
            return false;
        };
        while (!ready()) {
            // A launch that never becomes ready ends the whole program after 30 seconds rather
            // than hanging it.
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) std::abort();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

        auto app = (*harness)->handle();
        auto sidecar = app.state<orvel::SidecarState>();
        orvel::kill_sidecar(app);
        orvel::testing::FakeHost::poll_until([&] {
            std::lock_guard a(sidecar->last_spawned_lock);
            std::lock_guard b(sidecar->last_exit_lock);
            return sidecar->last_spawned == sidecar->last_exit;
        });
    }
}
// Real launches cost more, hence fewer of them: 5 iterations in 7 repetitions, 35 in all.
BENCHMARK(LaunchToReadyWithStandIn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
