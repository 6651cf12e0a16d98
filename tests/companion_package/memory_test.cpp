// Memory of a verification that checks its files on helper threads: running out fails the
// verification and the process goes on; the image decoders, however many run side by side, stay
// within the verification's decoding budget. This test program replaces the allocator (malloc
// itself, which the decoders use, and the global operator new), so it stands apart from the other
// package tests.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "internal.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"
#include "zip_reader.hpp"

namespace {

std::atomic<bool> g_starve_helpers{false};
std::thread::id g_test_thread;

// Bytes held by the heap now, and the most held since the last reset.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count_in(void* p) {
    if (!p) return;
    const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                             static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void count_out(void* p) {
    if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    count_in(p);
    return p;
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    count_in(p);
    return p;
}
void* realloc(void* old, std::size_t size) {
    const std::int64_t before = old ? static_cast<std::int64_t>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    if (!p) return p;
    g_live.fetch_sub(before);
    count_in(p);
    return p;
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    count_in(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) {
    count_out(p);
    __libc_free(p);
}
}

// Large allocations fail on every thread but the test's own while starving is on.
void* operator new(std::size_t size) {
    if (g_starve_helpers.load(std::memory_order_relaxed) && size >= 4096 &&
        std::this_thread::get_id() != g_test_thread)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace companion_package {
namespace {

TEST(VerifyWithoutMemory, AHelperThreadThatRunsOutOfMemoryFailsOnlyThatVerification) {
    g_test_thread = std::this_thread::get_id();
    const auto archive = testing::TestPackage::valid().build();
    ASSERT_TRUE(
        verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(), false));
    g_starve_helpers = true;
    const auto starved =
        verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(), false);
    g_starve_helpers = false;
    ASSERT_FALSE(starved.has_value());
    EXPECT_EQ(starved.error(), PackageError::ArchiveLimit);
    // And the next verification is whole again.
    EXPECT_TRUE(
        verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(), false));
}

// A verification's peak heap above what was held before it, with `workers` helper threads and
// `budget` bytes for its decoders.
struct Measured {
    bool verified = false;
    std::int64_t peak = 0;
};
Measured verify_measured(const testing::Bytes& package, unsigned workers, std::uint64_t budget) {
    auto archive = zip::Archive::open(zip::memory_source(package), max_entries);
    if (!archive) return {};
    g_peak = g_live.load();
    const std::int64_t before = g_live.load();
    const auto r = verify_archive(*archive, testing::test_app_version(),
                                  testing::test_trust_store(), false, workers, budget);
    return {r.has_value(), g_peak.load() - before};
}

// Reading the entries, the zip reader and the outcomes hold a little beside the decoders.
constexpr std::int64_t kBesideDecoders = 4 << 20;

TEST(VerifyMemory, TheDecodersOfOneVerificationStayWithinItsBudgetOnSixteenThreads) {
    // Lossless sprites: the decoder holds a 32-bit copy of every pixel beside its output.
    const auto valid = testing::TestPackage::valid().build();
    constexpr std::uint64_t small = 16 << 20;
    const Measured sprites = verify_measured(valid, 16, small);
    EXPECT_TRUE(sprites.verified);
    EXPECT_LE(sprites.peak, static_cast<std::int64_t>(small) + kBesideDecoders);

    // Backgrounds that ask for every coefficient of ten full components (20 bytes a pixel) and
    // then fail: each decoder takes what it asked for before it fails.
    auto hostile = testing::TestPackage::valid();
    const auto layer = testing::encode_jpeg_progressive(1344, 768, 10);
    for (const char* name : {"background.jpg", "middleground.jpg", "foreground.jpg"})
        hostile.files[std::string("themes/standard/background/") + name] = layer;
    for (int t = 1; t <= 4; ++t) {
        const std::string id = "extra" + std::to_string(t);
        for (const auto& [path, bytes] : testing::TestPackage::valid().files) {
            if (!path.starts_with("themes/standard/")) continue;
            hostile.files["themes/" + id + path.substr(15)] =
                path.ends_with(".jpg") ? layer : bytes;
        }
        hostile.files["themes/" + id + "/theme.json"] =
            testing::to_bytes(testing::valid_theme(id).dump());
        for (const char* name : {"middleground.jpg", "foreground.jpg"})
            hostile.files["themes/" + id + "/background/" + name] = layer;
        hostile.manifest["themes"].push_back(id);
    }
    constexpr std::uint64_t budget = 48 << 20;
    const Measured layers = verify_measured(hostile.build(), 16, budget);
    EXPECT_FALSE(layers.verified);
    EXPECT_LE(layers.peak, static_cast<std::int64_t>(budget) + kBesideDecoders);
}

}  // namespace
}  // namespace companion_package
