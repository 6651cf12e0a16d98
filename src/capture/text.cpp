/*
 * Checks, cuts and cleans UTF-8 text and splits paths, without shared state. decode_utf8 is the
 * base: valid_utf8, trim and lossy_utf8 walk their input with it and differ in what they do with a
 * byte it rejects. scalar_count and utf8_tail only tell continuation bytes from the rest, so they
 * rely on valid input. The functions that return a string_view point into their argument, which
 * must outlive the result.
 */
#include "text.hpp"

namespace orvel::capture::text {

// Needs at < bytes.size(), as the first byte is read unchecked. The lead byte gives length and top
// bits, and each further byte adds six: E2 80 A6 starts with 2, becomes 0x80, then 0x2026.
bool decode_utf8(std::string_view bytes, std::size_t& at, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t left = bytes.size() - at;
    const unsigned char first = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        out = first;
        ++at;
        return true;
    }
    if ((first & 0xE0) == 0xC0) {
        length = 2, value = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, value = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, value = first & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off at the end is refused before reading past it.
    if (left < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 would give 0, below 0x80. Surrogates and values
    // above 0x10FFFF are no scalar values.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out = value;
    at += length;
    return true;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    char32_t ignored = 0;
    while (at < bytes.size()) {
        if (!decode_utf8(bytes, at, ignored)) return false;
    }
    return true;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx; C3 A9 counts once.
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// One forward pass: `begin` is the first non-space, `end` moves past each later one. " a b " gives
// 1 and 4, so "a b".
std::string_view trim(std::string_view utf8) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    std::size_t at = 0;
    while (at < utf8.size()) {
        const std::size_t start = at;
        char32_t c = 0;
        if (!decode_utf8(utf8, at, c)) {
            // An undecodable byte counts as a visible character and is kept.
            c = 0xFFFD;
            at = start + 1;
        }
        if (is_space(c)) continue;
        if (!seen) begin = start, seen = true;
        end = at;
    }
    return seen ? utf8.substr(begin, end - begin) : std::string_view{};
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        char32_t c = 0;
        if (decode_utf8(bytes, at, c)) {
            out.append(bytes.substr(start, at - start));
        } else {
            out.append("\xEF\xBF\xBD");
            // Advances one byte, so E2 80 followed by "A" gives two replacement characters before
            // the "A".
            at = start + 1;
        }
    }
    return out;
}

std::string_view utf8_tail(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    std::size_t at = utf8.size() - max_bytes;
    while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) ++at;
    return utf8.substr(at);
}

std::string tidy_lines(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t breaks = 0;  // line feeds just written
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            // Two line feeds end a line and leave one empty line, so "a\n\n\n\nb" becomes
            // "a\n\nb".
            if (breaks < 2) out.push_back('\n');
            ++breaks;
            continue;
        }
        // The loop's own ++i then steps over the final byte. A sequence without one swallows the
        // rest of the text.
        if (c == 0x1B && i + 1 < utf8.size() && utf8[i + 1] == '[') {
            // A terminal colour or cursor sequence: up to its final byte.
            i += 2;
            while (i < utf8.size() && !(utf8[i] >= 0x40 && utf8[i] <= 0x7E)) ++i;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) continue;
        // A line of nothing but spaces counts as empty.
        if (c != ' ' && c != '\t') breaks = 0;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    const std::string& text = path.native();
    std::size_t at = 0;
    if (!text.empty() && text.front() == '/') {
        out.emplace_back("/");
        at = 1;
    }
    // With `at` equal to the size, the part is empty and is dropped. ".." is kept, not resolved.
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(at, slash - at);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        at = slash + 1;
    }
    return out;
}

bool is_normal(const std::string& component) {
    return !component.empty() && component != "/" && component != "." && component != "..";
}

}  // namespace orvel::capture::text
