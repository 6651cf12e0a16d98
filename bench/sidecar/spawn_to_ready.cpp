// Time from orvel::spawn_sidecar to the "orvel://sidecar-ready" event: start task, control token,
// environment, child launch, handshake and the first readiness request. The local service is the
// scripted test service, which answers as soon as it is asked.
//
// Run: build/bench/sidecar/bench_sidecar   (the median is reported as *_median)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fake_host.hpp"

namespace {

namespace fs = std::filesystem;

fs::path prepare_resources() {
    std::string pattern = (fs::temp_directory_path() / "orvel-sidecar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path root = pattern;
    fs::create_directories(root / "res" / "orvel-sidecar");
    fs::create_directories(root / "data");
    fs::create_symlink(FAKE_SIDECAR, root / "res" / "orvel-sidecar" / "orvel-sidecar");
    std::ofstream(root / "res" / "orvel-sidecar" / "scenario")
        << "listen\nserve user bench-token\nout QEL_SIDECAR_PORT={port}\n"
           "out QEL_SIDECAR_TOKEN=bench-token\nout QEL_SIDECAR_READY\n";
    return root;
}

void SpawnToReady(benchmark::State& state) {
    static const fs::path root = prepare_resources();
    for (auto _ : state) {
        auto host = std::make_shared<orvel::testing::FakeHost>();
        host->resources = root / "res";
        host->dirs = {root / "data", root / "data"};
        auto started = std::chrono::steady_clock::now();
        if (!orvel::spawn_sidecar(host)) std::abort();
        bool ready = host->wait_for([&] { return !host->events.empty(); });
        auto took = std::chrono::steady_clock::now() - started;
        if (!ready) std::abort();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        orvel::kill_sidecar(host);
        orvel::testing::FakeHost::poll_until([&] {
            std::lock_guard a(host->state.last_spawned_lock);
            std::lock_guard b(host->state.last_exit_lock);
            return host->state.last_spawned == host->state.last_exit;
        });
    }
}
BENCHMARK(SpawnToReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
