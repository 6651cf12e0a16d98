#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Bytes as lower-case hexadecimal text, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace orvel
