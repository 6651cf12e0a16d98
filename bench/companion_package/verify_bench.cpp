// Verification throughput of a package of about 50 MB beside plain SHA-256 of the same bytes.
// Run: build/bench/companion_package/bench_companion_package
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "companion_package/companion_package.hpp"
#include "internal.hpp"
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
        std::fprintf(stderr, "package: %zu bytes (chat sprite %zu, chibi sprite %zu)\n", bytes.size(),
                     chat.size(), chibi.size());
    }
    ~Fixture() { std::filesystem::remove(path); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyPackage(benchmark::State& state) {
    auto& f = fixture();
    const auto store = cp::testing::test_trust_store();
    const auto app = cp::testing::test_app_version();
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
    for (auto _ : state) {
        auto source = cp::zip::open_file_source(f.path);
        auto archive = cp::zip::Archive::open(std::move(*source), cp::max_entries);
        auto result = cp::verify_archive(*archive, app, store, false, 1);
        if (!result) state.SkipWithError(std::string(cp::error_text(result.error())).c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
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

BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_VerifyPackageOneWorker)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sha256OfTheSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
