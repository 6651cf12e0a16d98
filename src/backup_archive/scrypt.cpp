// scrypt (RFC 7914). On x86-64 our own ROMix on SSE2 registers, with the AVX-512 rotation where
// the CPU has it, and with its 128 * r * N bytes faulted in by a helper thread while ROMix starts:
// at work factor 18 the page faults of the 256 MiB were a quarter of libsodium's time, and an
// archive written and proven derives twice. Elsewhere libsodium's.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "age_format.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/mman.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#else
#include <sodium.h>
#endif

namespace orvel::backup::age::detail {
namespace {

std::atomic<ScryptKernel> g_kernel{ScryptKernel::fastest};

#if defined(__x86_64__)

bool pbkdf2_sha256(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                   std::span<std::uint8_t> out) {
    if (passphrase.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX) return false;
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passphrase.data()),
                             static_cast<int>(passphrase.size()), salt.data(),
                             static_cast<int>(salt.size()), 1, EVP_sha256(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

// Salsa20/8 on the four rows of a 64-byte block kept in the diagonal order of the SSE2 form
// (word i of a row holds word 5 * i mod 16 of the block), so that columns and rows are lanes.
#define ORVEL_SALSA20_8(ROT)                                    \
    for (int round = 0; round < 8; round += 2) {                \
        X1 = _mm_xor_si128(X1, ROT(_mm_add_epi32(X0, X3), 7));  \
        X2 = _mm_xor_si128(X2, ROT(_mm_add_epi32(X1, X0), 9));  \
        X3 = _mm_xor_si128(X3, ROT(_mm_add_epi32(X2, X1), 13)); \
        X0 = _mm_xor_si128(X0, ROT(_mm_add_epi32(X3, X2), 18)); \
        X1 = _mm_shuffle_epi32(X1, 0x93);                       \
        X2 = _mm_shuffle_epi32(X2, 0x4E);                       \
        X3 = _mm_shuffle_epi32(X3, 0x39);                       \
        X3 = _mm_xor_si128(X3, ROT(_mm_add_epi32(X0, X1), 7));  \
        X2 = _mm_xor_si128(X2, ROT(_mm_add_epi32(X3, X0), 9));  \
        X1 = _mm_xor_si128(X1, ROT(_mm_add_epi32(X2, X3), 13)); \
        X0 = _mm_xor_si128(X0, ROT(_mm_add_epi32(X1, X2), 18)); \
        X1 = _mm_shuffle_epi32(X1, 0x39);                       \
        X2 = _mm_shuffle_epi32(X2, 0x4E);                       \
        X3 = _mm_shuffle_epi32(X3, 0x93);                       \
    }

#define ORVEL_NO_ASAN __attribute__((no_sanitize("address")))
#define ORVEL_ROT_SSE2(v, n) _mm_or_si128(_mm_slli_epi32((v), (n)), _mm_srli_epi32((v), 32 - (n)))
#define ORVEL_ROT_AVX512(v, n) _mm_rol_epi32((v), (n))

// BlockMix (out = H(in), 8 * r vectors each) and ROMix of one 128 * r byte block B; V holds N
// blocks, Y one. All of it lies in memory mapped by hand, which the address sanitizer does not
// track, so its checks would only slow the hot loop.
#define ORVEL_DEFINE_ROMIX(SUFFIX, ROT, ATTR)                                                      \
    ATTR void blockmix_##SUFFIX(const __m128i* in, __m128i* out, std::size_t r) {                  \
        const std::size_t last = 8 * r - 4;                                                        \
        __m128i X0 = in[last], X1 = in[last + 1], X2 = in[last + 2], X3 = in[last + 3];            \
        for (std::size_t i = 0; i < 2 * r; ++i) {                                                  \
            X0 = _mm_xor_si128(X0, in[4 * i]);                                                     \
            X1 = _mm_xor_si128(X1, in[4 * i + 1]);                                                 \
            X2 = _mm_xor_si128(X2, in[4 * i + 2]);                                                 \
            X3 = _mm_xor_si128(X3, in[4 * i + 3]);                                                 \
            const __m128i S0 = X0, S1 = X1, S2 = X2, S3 = X3;                                      \
            ORVEL_SALSA20_8(ROT)                                                                   \
            X0 = _mm_add_epi32(X0, S0);                                                            \
            X1 = _mm_add_epi32(X1, S1);                                                            \
            X2 = _mm_add_epi32(X2, S2);                                                            \
            X3 = _mm_add_epi32(X3, S3);                                                            \
            /* even outputs first, then the odd ones */                                            \
            __m128i* o = out + 4 * (i / 2 + (i % 2) * r);                                          \
            o[0] = X0;                                                                             \
            o[1] = X1;                                                                             \
            o[2] = X2;                                                                             \
            o[3] = X3;                                                                             \
        }                                                                                          \
    }                                                                                              \
    ATTR void romix_##SUFFIX(__m128i* B, std::size_t r, std::uint64_t N, __m128i* V, __m128i* Y) { \
        const std::size_t words = 8 * r;                                                           \
        const std::size_t bytes = words * sizeof(__m128i);                                         \
        for (std::uint64_t i = 0; i < N; ++i) {                                                    \
            std::memcpy(V + i * words, B, bytes);                                                  \
            blockmix_##SUFFIX(B, Y, r);                                                            \
            std::memcpy(B, Y, bytes);                                                              \
        }                                                                                          \
        for (std::uint64_t i = 0; i < N; ++i) {                                                    \
            /* Integerify: the first two words of the last 64-byte block, in diagonal order */     \
            std::uint32_t low = 0, high = 0;                                                       \
            std::memcpy(&low, reinterpret_cast<const std::uint8_t*>(B + words - 4), 4);            \
            std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(B + words - 4) + 52, 4);      \
            const __m128i* v = V + (((std::uint64_t{high} << 32) | low) & (N - 1)) * words;        \
            for (std::size_t k = 0; k < words; ++k) B[k] = _mm_xor_si128(B[k], v[k]);              \
            blockmix_##SUFFIX(B, Y, r);                                                            \
            std::memcpy(B, Y, bytes);                                                              \
        }                                                                                          \
    }

ORVEL_DEFINE_ROMIX(sse2, ORVEL_ROT_SSE2, ORVEL_NO_ASAN)
ORVEL_DEFINE_ROMIX(avx512, ORVEL_ROT_AVX512,
                   ORVEL_NO_ASAN __attribute__((target("avx512f,avx512vl"))))

// Anonymous memory that never goes into a core dump; unmapped when dropped.
class Region {
public:
    static constexpr std::size_t kHugePage = 2u << 20;
    explicit Region(std::size_t size) : size_(size) {
        // A large region starts on a huge-page boundary and asks for huge pages: ROMix reads its
        // blocks at random, and with small pages most of those reads also missed the TLB.
        const std::size_t slack = size >= kHugePage ? kHugePage : 0;
        void* p = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) return;
        auto* const mapped = static_cast<std::uint8_t*>(p);
        auto* start = mapped;
        if (slack > 0) {
            const auto address = reinterpret_cast<std::uintptr_t>(mapped);
            start = mapped + ((kHugePage - address % kHugePage) % kHugePage);
            if (start != mapped) ::munmap(mapped, static_cast<std::size_t>(start - mapped));
            if (start + size != mapped + size + slack)
                ::munmap(start + size, static_cast<std::size_t>(mapped + slack - start));
            (void)::madvise(start, size, MADV_HUGEPAGE);
        }
        base_ = reinterpret_cast<__m128i*>(start);
        (void)::madvise(start, size, MADV_DONTDUMP);
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region() { unmap(); }
    __m128i* get() const { return base_; }
    std::size_t size() const { return size_; }
    void unmap() {
        if (base_ != nullptr) ::munmap(base_, size_);
        base_ = nullptr;
    }
    // The mapping was given back piece by piece elsewhere.
    void forget() { base_ = nullptr; }

private:
    __m128i* base_ = nullptr;
    std::size_t size_;
};

// V of one run. A helper thread faults its pages in while ROMix starts and unmaps them once
// ROMix is done, both in steps so that page faults elsewhere in the process never wait long
// behind it; dropping the arena waits for the helper.
class Arena {
public:
    explicit Arena(std::size_t size) : region_(size) {
        if (region_.get() != nullptr) helper_ = std::thread([this] { run(); });
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        release();
        if (helper_.joinable()) helper_.join();
    }
    __m128i* get() const { return region_.get(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }

private:
    static constexpr std::size_t STEP = 8u << 20;
    void run() {
        constexpr int populate_write = 23;  // MADV_POPULATE_WRITE, Linux 5.14; only a speed-up
        auto* base = reinterpret_cast<std::uint8_t*>(region_.get());
        const std::size_t size = region_.size();
        for (std::size_t at = 0; at < size && !released(); at += STEP) {
            (void)::madvise(base + at, std::min(STEP, size - at), populate_write);
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        lock.unlock();
        // Given back in steps; the region has nothing left to unmap afterwards.
        for (std::size_t at = 0; at + STEP < size; at += STEP) ::munmap(base + at, STEP);
        const std::size_t tail = size > STEP ? (size - 1) / STEP * STEP : 0;
        ::munmap(base + tail, size - tail);
        region_.forget();
    }
    bool released() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    Region region_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread helper_;
};

bool romix_all(std::span<std::uint8_t> b, std::uint64_t N, std::size_t r,
               std::shared_ptr<void>* keep) {
    const std::size_t block = 128 * r;
    auto arena = std::make_shared<Arena>(block * N);
    if (arena->get() == nullptr) return false;
    Region scratch(2 * block);
    if (scratch.get() == nullptr) return false;
    __m128i* X = scratch.get();
    __m128i* Y = X + 8 * r;
    const bool avx512 = g_kernel.load(std::memory_order_relaxed) == ScryptKernel::fastest &&
                        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    auto* x = reinterpret_cast<std::uint8_t*>(X);
    for (std::size_t at = 0; at < b.size(); at += block) {
        std::uint8_t* src = b.data() + at;
        for (std::size_t c = 0; c < 2 * r; ++c) {
            for (std::size_t i = 0; i < 16; ++i) {
                std::memcpy(x + (c * 16 + i) * 4, src + (c * 16 + i * 5 % 16) * 4, 4);
            }
        }
        if (avx512) {
            romix_avx512(X, r, N, arena->get(), Y);
        } else {
            romix_sse2(X, r, N, arena->get(), Y);
        }
        for (std::size_t c = 0; c < 2 * r; ++c) {
            for (std::size_t i = 0; i < 16; ++i) {
                std::memcpy(src + (c * 16 + i * 5 % 16) * 4, x + (c * 16 + i) * 4, 4);
            }
        }
    }
    arena->release();
    OPENSSL_cleanse(X, 2 * block);
    if (keep != nullptr) *keep = std::move(arena);
    return true;
}

#endif

}  // namespace

void use_scrypt_kernel(ScryptKernel kernel) {
    g_kernel.store(kernel, std::memory_order_relaxed);
}

bool scrypt(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
            std::uint64_t N, std::size_t r, std::size_t p, std::span<std::uint8_t> out,
            std::shared_ptr<void>* memory) {
    if (N < 2 || (N & (N - 1)) != 0 || r == 0 || p == 0 || r > (1u << 20) || p > (1u << 20) ||
        N > std::numeric_limits<std::size_t>::max() / (128 * r) || out.empty()) {
        return false;
    }
#if defined(__x86_64__)
    std::vector<std::uint8_t> b(128 * r * p);
    const bool ok = pbkdf2_sha256(passphrase, salt, b) && romix_all(b, N, r, memory) &&
                    pbkdf2_sha256(passphrase, b, out);
    OPENSSL_cleanse(b.data(), b.size());
    return ok;
#else
    (void)memory;
    static const bool ready = sodium_init() >= 0;
    return ready && crypto_pwhash_scryptsalsa208sha256_ll(
                        passphrase.data(), passphrase.size(), salt.data(), salt.size(), N,
                        static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(p), out.data(),
                        out.size()) == 0;
#endif
}

}  // namespace orvel::backup::age::detail
