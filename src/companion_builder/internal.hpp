#pragma once
// File helpers shared by the builder's sources.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel/platform/files.hpp"

namespace companion_builder::detail {

using Fd = orvel::platform::UniqueFd;

// Reads an open file to its end; nullopt on a read error or when it holds more than `limit` bytes.
inline std::optional<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t limit) {
    auto text = orvel::platform::read_bounded(fd, limit);
    if (!text) return std::nullopt;
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

bool valid_utf8(std::string_view text);

}  // namespace companion_builder::detail
