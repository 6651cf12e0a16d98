/*
 * Checks age::detail::scrypt in two ways: against fixed vectors with known output, and against
 * OpenSSL's EVP_PBE_scrypt on pseudo-random input. The parameterised fixture selects a kernel
 * before each of its tests and puts the fastest one back afterwards, so the plain Scrypt tests
 * that follow do not inherit the SSE2 choice. Inputs come from seeded generators, so a mismatch
 * can be reproduced.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "age_format.hpp"
#include "orvel/common/hex.hpp"
#include "test_util.hpp"

namespace orvel::backup::test {
namespace {

using age::detail::scrypt;

// The span only points into the string, so the string must outlive its use. A temporary such as
// bytes_of("x") lasts until the end of the scrypt call it is passed to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
    std::string passphrase, salt;
    std::uint64_t N;
    std::size_t r, p;
    std::string hex;
};

// Each kernel on its own: the fastest this processor has and the SSE2 one.
class ScryptKernels : public ::testing::TestWithParam<age::detail::ScryptKernel> {
protected:
    void SetUp() override { age::detail::use_scrypt_kernel(GetParam()); }
    void TearDown() override { age::detail::use_scrypt_kernel(age::detail::ScryptKernel::fastest); }
};

TEST_P(ScryptKernels, MatchesThePublishedTestVectors) {
    const Vector vectors[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a"
         "0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff10927"
         "9d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705"
         "242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    for (const auto& v : vectors) {
        // The expected strings have 128 hex digits, hence 64 bytes of output.
        std::vector<std::uint8_t> out(64);
        ASSERT_TRUE(scrypt(bytes_of(v.passphrase), bytes_of(v.salt), v.N, v.r, v.p, out));
        EXPECT_EQ(hex_lower(out), v.hex) << v.passphrase;
    }
}

// OpenSSL's scrypt is an independent implementation of the same function.
TEST_P(ScryptKernels, AgreesWithOpenSslAcrossParameters) {
    struct Params {
        std::uint64_t N;
        std::size_t r, p, length;
    };
    // Lengths 17 and 100 are not multiples of the 32-byte SHA-256 block that the final derivation
    // produces: 17 cuts the first block short, 100 needs three blocks and 4 bytes of a fourth. N =
    // 2 is the smallest cost scrypt accepts.
    const Params cases[] = {{2, 1, 1, 32}, {256, 3, 2, 17}, {1024, 8, 1, 32}, {4096, 8, 1, 100}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        const auto passphrase = random_bytes(23, seed++);
        const auto salt = random_bytes(44, seed++);
        std::vector<std::uint8_t> ours(c.length), theirs(c.length);
        ASSERT_TRUE(scrypt(passphrase, salt, c.N, c.r, c.p, ours));
        // OpenSSL returns 1 on success. The 1 GiB memory limit is passed explicitly because its
        // default of 32 MiB is too low for large costs.
        ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()),
                                 passphrase.size(), salt.data(), salt.size(), c.N, c.r, c.p,
                                 std::uint64_t{1} << 30, theirs.data(), theirs.size()),
                  1);
        EXPECT_EQ(ours, theirs) << c.N << " " << c.r << " " << c.p;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, ScryptKernels,
                         ::testing::Values(age::detail::ScryptKernel::fastest,
                                           age::detail::ScryptKernel::sse2),
                         [](const auto& info) {
                             return info.param == age::detail::ScryptKernel::sse2 ? "Sse2"
                                                                                  : "Fastest";
                         });

// Once at the work factor archives are written with (2^18, r = 8, p = 1: 256 MiB each).
TEST(Scrypt, AgreesWithOpenSslAtTheRealWorkFactor) {
    const auto passphrase = random_bytes(29, 91);
    const auto salt = random_bytes(44, 92);
    std::vector<std::uint8_t> ours(32), theirs(32);
    ASSERT_TRUE(scrypt(passphrase, salt, std::uint64_t{1} << 18, 8, 1, ours));
    ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()), passphrase.size(),
                             salt.data(), salt.size(), std::uint64_t{1} << 18, 8, 1,
                             std::uint64_t{1} << 30, theirs.data(), theirs.size()),
              1);
    EXPECT_EQ(ours, theirs);
}

TEST(Scrypt, RefusesACostThatIsNotAPowerOfTwo) {
    std::vector<std::uint8_t> out(32);
    // 1000 lies between 512 and 1024, so it is no power of two.
    EXPECT_FALSE(scrypt(bytes_of("x"), bytes_of("y"), 1000, 8, 1, out));
    // 1 is a power of two, but scrypt needs N greater than 1.
    EXPECT_FALSE(scrypt(bytes_of("x"), bytes_of("y"), 1, 8, 1, out));
    // The cost is valid here; r = 0 is refused because it would make the block, 128 * r bytes,
    // empty.
    EXPECT_FALSE(scrypt(bytes_of("x"), bytes_of("y"), 1024, 0, 1, out));
}

}  // namespace
}  // namespace orvel::backup::test
