#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvel {

// Fills `out` from the kernel's random source (getrandom, blocking until seeded).
// Returns the errno on failure; never falls back to a weaker source.
std::expected<void, int> random_fill(std::span<std::uint8_t> out);

// A version 4 UUID in its lower-case 8-4-4-4-12 form.
std::expected<std::string, int> random_uuid_v4();

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace orvel
