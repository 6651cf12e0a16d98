// Throughput of the hashing copy and digest (one 64 KiB buffer, streaming SHA-256), and the time
// the swap takes to prove and flush a staged tree of the largest allowed size before it moves it.
#include <benchmark/benchmark.h>

#include "orvel/backup/backup.hpp"
#include "orvel/backup/restore_control.hpp"
#include "swap_support.hpp"

namespace {

using namespace orvel::backup;
using orvel::backup::testing::Scratch;

constexpr std::size_t kFileBytes = 256u << 20;

void BM_FileDigest(benchmark::State& state) {
    Scratch s(testing::fast_base());
    testing::write_file(s / "payload", std::string(kFileBytes, 'p'));
    const Cancellation cancel;
    for (auto _ : state) {
        auto digest = file_digest(s / "payload", CIPHER_LIMIT, cancel);
        if (!digest) state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileDigest)->Unit(benchmark::kMillisecond);

void BM_PrivateCopy(benchmark::State& state) {
    Scratch s(testing::fast_base());
    testing::write_file(s / "archive", std::string(kFileBytes, 'a'));
    testing::make_dir(s / "work");
    const Cancellation cancel;
    for (auto _ : state) {
        auto digest = private_copy(s / "archive", s / "work/copy", cancel);
        if (!digest) state.SkipWithError("copy failed");
        state.PauseTiming();
        ::unlink((s / "work/copy").c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PrivateCopy)->Unit(benchmark::kMillisecond);

// begin + apply on a staged tree of almost 10,000 entries (100 folders of 98 small files), on the
// disk of TMPDIR so that every flush costs what it costs the user.
void BM_ApplyLargestTree(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<testing::SwapSite>(nullptr);
        for (int d = 0; d < 100; ++d) {
            const std::string dir = site->staged + "/d" + std::to_string(d);
            testing::make_dir(dir);
            for (int f = 0; f < 98; ++f) {
                testing::write_file(dir + "/f" + std::to_string(f), "content " + std::to_string(f));
            }
        }
        auto control = site->open();
        state.ResumeTiming();
        if (!control || !(*control)->begin(testing::kOperation, testing::binding_for()) ||
            !(*control)->apply(testing::binding_for(), Cancellation{})) {
            state.SkipWithError("apply failed");
            break;
        }
        state.PauseTiming();
        control->reset();
        site.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyLargestTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
