/*
 * Trims ASCII white space, turns arbitrary bytes into valid UTF-8 and hides the value on token
 * lines. Decoding steps through the input one checked sequence at a time, and redaction trims a
 * view of the line so that indentation cannot hide the prefix. The functions share no state.
 */
#include "text.hpp"

#include <cstdint>

namespace orvel::sidecar_text {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t valid_sequence(std::string_view bytes) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    auto cont = [&](std::size_t i) { return i < bytes.size() && (b(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked, so `bytes` must not be empty; decode_lossy ensures this by
    // looping while bytes remain.
    std::uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    // C0 and C1 are left out: they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // F0 followed by 80..8F is overlong; F4 followed by 90 or more would pass U+10FFFF.
        if (lead == 0xF0 && b(1) < 0x90) return 0;
        if (lead == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_sequence(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping one byte lets a good character after a broken one survive: E2 82 41 gives
            // two replacement characters, then "A".
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string redact_token_line(std::string_view line) {
    auto trimmed = trim(line);
    if (!trimmed.starts_with(kTokenPrefix)) return std::string(line);
    // `trimmed` points into `line`, so the difference is the leading white space: two spaces keep
    // 2 + 18 characters.
    auto keep = static_cast<std::size_t>(trimmed.data() - line.data()) + kTokenPrefix.size();
    return std::string(line.substr(0, keep)) + "[redacted]";
}

}  // namespace orvel::sidecar_text
