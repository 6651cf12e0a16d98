/*
 * Draws kernel random bytes, formats sixteen of them as a UUID, and compares byte strings without
 * stopping at the first difference.
 */
#include "orvel/common/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "orvel/common/hex.hpp"
#include "orvel/common/try.hpp"

namespace orvel {

std::expected<void, int> random_fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // A call may deliver fewer bytes than asked, so the loop resumes at done.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::string, int> random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    ORVEL_TRY(random_fill(b));
    // The version and variant bits are fixed and 122 bits stay random: 0xFF becomes 0x4F here and
    // 0xBF in b[8].
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex_lower(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20, 12);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from leaving the loop early once a bit differs.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace orvel
