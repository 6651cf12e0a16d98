// Feeds archives to the whole verifier. The custom mutator re-signs the manifest and repairs the
// stored entries' CRCs and digests after each mutation, so inputs get past the signature and
// reach the content, theme and image checks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.hpp"
#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace cp = companion_package;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int /*seed*/) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (auto resigned = cp::testing::resign({data, size});
        resigned && resigned->size() <= max_size) {
        std::memcpy(data, resigned->data(), resigned->size());
        size = resigned->size();
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const cp::TrustStore store = cp::testing::test_trust_store();
    static const semver::Version app = cp::testing::test_app_version();
    // One worker keeps runs deterministic for the fuzzer's coverage feedback.
    auto archive = cp::zip::Archive::open(cp::zip::memory_source({data, size}), cp::max_entries);
    if (!archive) return 0;
    auto result = cp::verify_archive(*archive, app, store, true, 1);
    if (result && !result->card) __builtin_trap();  // a kept card must come back
    return 0;
}
