// Verification throughput of a package of about 50 MB beside its all-cores bound and plain SHA-256
// of the same bytes. The bound is as many whole one-worker verifications side by side as the
// verification uses workers, each on its own thread: what the cores give for this work at this
// moment, with nothing shared between the workers. Runs are interleaved; medians and ratios are
// printed at the end.
// Run: build/bench/companion_package/bench_companion_package
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace cp = companion_package;
using cp::testing::Bytes;

namespace {

// Pixels with `noise_bits` random low bits per channel over a gradient: lossless WebP then lands
// between a flat picture and pure noise, like drawn sprites with texture. Encoded as the package
// builder writes every WebP it normalises (the lossless one-call encoder, its default effort).
Bytes noisy_webp(int width, int height, int noise_bits, bool alpha) {
    std::mt19937 rng(static_cast<unsigned>(width * 31 + height));
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    const unsigned mask = (1u << noise_bits) - 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>((x * 255 / width) ^ (rng() & mask));
            p[1] = static_cast<std::uint8_t>((y * 255 / height) ^ (rng() & mask));
            p[2] = static_cast<std::uint8_t>(128 ^ (rng() & mask));
            p[3] = alpha ? static_cast<std::uint8_t>(x < width / 8 ? 0 : 255) : 255;
        }
    std::uint8_t* encoded = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
    if (size == 0 || encoded == nullptr) std::abort();
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

Bytes noisy_jpeg(int width, int height) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
    return cp::testing::encode_jpeg_rgb(width, height, rgb);
}

struct Fixture {
    std::filesystem::path path;
    Bytes bytes;

    Fixture() {
        auto p = cp::testing::TestPackage::valid();
        // One theme as the builder writes it: 42 chat sprites of 600 x 900 and 42 chibi sprites of
        // 768 x 768 (lossless WebP with alpha), a 1344 x 768 JPEG background at quality 90, the
        // 768 x 1344 card, the texts; every entry deflated at level 6.
        const Bytes chat = noisy_webp(600, 900, 3, true);
        const Bytes chibi = noisy_webp(768, 768, 2, true);
        for (auto e : cp::expressions) {
            p.files["themes/standard/chat/" + std::string(e) + ".webp"] = chat;
            p.files["themes/standard/chibi/" + std::string(e) + ".webp"] = chibi;
        }
        p.files["themes/standard/background/background.jpg"] = noisy_jpeg(1344, 768);
        p.files[std::string(cp::card_path)] = noisy_webp(768, 1344, 1, false);
        bytes = p.build();
        path = std::filesystem::temp_directory_path() /
               ("orvel-bench-" + std::to_string(::getpid()) + ".orvel-companion");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::fprintf(stderr, "package: %zu bytes (chat sprite %zu, chibi sprite %zu)\n",
                     bytes.size(), chat.size(), chibi.size());
    }
    ~Fixture() { std::filesystem::remove(path); }
};

// CPU time of the whole process (every thread) in seconds.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the process CPU time each iteration costs, beside its wall time.
class CpuMeter {
public:
    explicit CpuMeter(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
    ~CpuMeter() {
        state_.counters["cpu_ms_per_run"] = benchmark::Counter(
            (process_cpu_seconds() - start_) * 1e3 / static_cast<double>(state_.iterations()));
    }

private:
    benchmark::State& state_;
    double start_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyPackage(benchmark::State& state) {
    auto& f = fixture();
    const auto store = cp::testing::test_trust_store();
    const auto app = cp::testing::test_app_version();
    CpuMeter cpu(state);
    for (auto _ : state) {
        auto result = cp::verify_package(f.path, app, store);
        if (!result) state.SkipWithError(std::string(cp::error_text(result.error())).c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The same checks with every content file on the calling thread.
void BM_VerifyPackageOneWorker(benchmark::State& state) {
    auto& f = fixture();
    const auto store = cp::testing::test_trust_store();
    const auto app = cp::testing::test_app_version();
    CpuMeter cpu(state);
    for (auto _ : state) {
        auto source = cp::zip::open_file_source(f.path);
        auto archive = cp::zip::Archive::open(std::move(*source), cp::max_entries);
        auto result = cp::verify_archive(*archive, app, store, false, 1);
        if (!result) state.SkipWithError(std::string(cp::error_text(result.error())).c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

// The all-cores bound: `workers` one-worker verifications at once, each of the whole package.
void BM_AllCoresBound(benchmark::State& state) {
    auto& f = fixture();
    const auto store = cp::testing::test_trust_store();
    const auto app = cp::testing::test_app_version();
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    CpuMeter cpu(state);
    for (auto _ : state) {
        std::atomic<bool> ok{true};
        {
            std::vector<std::jthread> pool;
            for (unsigned t = 0; t < workers; ++t)
                pool.emplace_back([&] {
                    auto source = cp::zip::open_file_source(f.path);
                    auto archive = cp::zip::Archive::open(std::move(*source), cp::max_entries);
                    if (!cp::verify_archive(*archive, app, store, false, 1)) ok = false;
                });
        }
        if (!ok) state.SkipWithError("verification failed");
    }
    state.counters["workers"] = workers;
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * f.bytes.size() * workers));
}

void BM_Sha256OfTheSameBytes(benchmark::State& state) {
    auto& f = fixture();
    std::uint8_t md[32];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(f.bytes.data(), f.bytes.size(), md, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}

constexpr int ROUNDS = 7;
BENCHMARK(BM_VerifyPackage)
    ->Iterations(4)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllCoresBound)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPackageOneWorker)
    ->Iterations(1)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfTheSameBytes)
    ->Iterations(4)
    ->Repetitions(ROUNDS)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median throughput (bytes per second) for the ratios.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const std::string& name = run.run_name.function_name;
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) medians[name] = rate->second;
            auto cpu = run.counters.find("cpu_ms_per_run");
            if (cpu != run.counters.end()) cpu_ms[name] = cpu->second;
            wall_ms[name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> cpu_ms;
    std::map<std::string, double> wall_ms;
};

}  // namespace

int main(int argc, char** argv) {
    // Interleaved, so that the machine's changing load falls on the verification and its bound
    // alike.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], interleave.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    fixture();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.medians;
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::printf(
        "\nmedian throughput (MB/s): verification %.1f, one worker %.1f, all-cores bound %.1f "
        "(%u workers), SHA-256 %.1f\n",
        m["BM_VerifyPackage"] / 1e6, m["BM_VerifyPackageOneWorker"] / 1e6,
        m["BM_AllCoresBound"] / 1e6, workers, m["BM_Sha256OfTheSameBytes"] / 1e6);
    if (m["BM_AllCoresBound"] > 0 && m["BM_VerifyPackageOneWorker"] > 0) {
        std::printf("verification / all-cores bound: %.2f\n",
                    m["BM_VerifyPackage"] / m["BM_AllCoresBound"]);
        std::printf("verification / (%u x one worker): %.2f\n", workers,
                    m["BM_VerifyPackage"] / (workers * m["BM_VerifyPackageOneWorker"]));
        std::printf(
            "all-cores bound / (%u x one worker): %.2f (what running side by side costs here)\n",
            workers, m["BM_AllCoresBound"] / (workers * m["BM_VerifyPackageOneWorker"]));
    }
    // CPU time per verification: more with all workers than with one is contention or memory
    // traffic; cores busy below the bound's is time the workers wait (scheduling, the last images).
    auto& cpu = reporter.cpu_ms;
    auto& wall = reporter.wall_ms;
    if (wall["BM_VerifyPackage"] > 0 && wall["BM_AllCoresBound"] > 0) {
        std::printf(
            "CPU ms per verification: all workers %.0f, one worker %.0f, in the bound %.0f\n",
            cpu["BM_VerifyPackage"], cpu["BM_VerifyPackageOneWorker"],
            cpu["BM_AllCoresBound"] / workers);
        std::printf("cores busy: verification %.1f, bound %.1f of %u\n",
                    cpu["BM_VerifyPackage"] / wall["BM_VerifyPackage"],
                    cpu["BM_AllCoresBound"] / wall["BM_AllCoresBound"], workers);
    }
    benchmark::Shutdown();
    return 0;
}
