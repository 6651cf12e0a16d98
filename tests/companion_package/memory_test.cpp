// Running out of memory while a verification checks its files on helper threads: the
// verification fails, the process goes on. This test program replaces the global allocator, so
// it stands apart from the other package tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace {

std::atomic<bool> g_starve_helpers{false};
std::thread::id g_test_thread;

}  // namespace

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
    ASSERT_TRUE(verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(),
                             false));
    g_starve_helpers = true;
    const auto starved =
        verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(), false);
    g_starve_helpers = false;
    ASSERT_FALSE(starved.has_value());
    EXPECT_EQ(starved.error(), PackageError::ArchiveLimit);
    // And the next verification is whole again.
    EXPECT_TRUE(verify_bytes(archive, testing::test_app_version(), testing::test_trust_store(),
                             false));
}

}  // namespace
}  // namespace companion_package
