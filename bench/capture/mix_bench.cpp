// Mixing ten minutes of two 48 kHz tracks into the 16 kHz WAV, on one core. The counter
// "realtime" is how many seconds of recording one second of mixing handles (goal: 200 or more).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "orvel/capture/audio.hpp"
#include "support.hpp"

namespace {

constexpr std::size_t kSeconds = 600;

std::string track(double frequency) {
    std::vector<float> samples(kSeconds * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / 48000.0));
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
}

void BM_MixTenMinutes(benchmark::State& state) {
    capture_test::Scratch s;
    capture_test::write_file(s.path() / "system.f32le", track(440));
    capture_test::write_file(s.path() / "microphone.f32le", track(1000));
    for (auto _ : state) {
        auto mixed = orvel::capture::mix_tracks_to_wav(s.path() / "system.f32le",
                                                       s.path() / "microphone.f32le", 10.0, 10.25,
                                                       s.path() / "mixed-16k.wav");
        if (!mixed) state.SkipWithError("mixing failed");
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
