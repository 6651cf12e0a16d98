/*
 * Decides which text a package may carry: it decodes UTF-8 strictly, then applies rules on length,
 * outer white space, control characters, angle brackets and banned phrases. The single-line checks
 * count code points, while validate_markdown bounds bytes; all of them end by handing the original
 * bytes to contains_disallowed_text. normalized_starter goes another way and builds a copy with
 * white space collapsed and letters lowered, through a locale object that is created once and then
 * shared by its calls.
 */
#include <locale.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>

#include "internal.hpp"

namespace companion_package {
namespace {

// The range of c picks the shortest form: 0x307 falls in the second branch and becomes the bytes
// CC 87. Surrogates and values above 0x10FFFF are not tested, so c has to be a valid code point,
// as decode_utf8 delivers.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Only A to Z change, so the bytes of longer UTF-8 sequences stay intact, the length stays the
// same and the locale plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Shared by the single-line rules: no control character and neither "<" nor ">".
bool single_line_chars(const std::u32string& chars) {
    return std::none_of(chars.begin(), chars.end(),
                        [](char32_t c) { return is_control(c) || c == U'<' || c == U'>'; });
}

// Empty text counts as trimmed, which also keeps front() and back() from being called on it;
// callers that refuse empty text do so themselves.
bool trimmed(const std::u32string& chars) {
    return chars.empty() || (!is_white_space(chars.front()) && !is_white_space(chars.back()));
}

// The full lower-case mapping. glibc's C.UTF-8 tables give the simple mappings; the one
// unconditional multi-character mapping and the final sigma are added here.
class LowerCase {
public:
    // newlocale may fail and give null. The object still works then, with case rules reduced to
    // the ASCII letters and the two special cases in append.
    LowerCase() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}
    ~LowerCase() {
        if (locale_) freelocale(locale_);
    }
    // The object owns the locale handle, so a copy would free it a second time.
    LowerCase(const LowerCase&) = delete;
    LowerCase& operator=(const LowerCase&) = delete;

    // A character is cased when either mapping changes it, which leaves out digits, spaces and
    // punctuation.
    bool is_cased(char32_t c) const {
        if (!locale_) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
        const auto w = static_cast<wint_t>(c);
        return towlower_l(w, locale_) != w || towupper_l(w, locale_) != w;
    }

    // Takes the whole text and an index instead of one character, because the form of a sigma
    // depends on its neighbours.
    void append(std::string& out, const std::u32string& text, std::size_t i) const {
        const char32_t c = text[i];
        if (c == 0x130) {  // capital I with dot above
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
            return;
        }
        if (c == 0x3A3) {
            // The final form is chosen after a cased character when none follows: 0x391 0x3A3 ends
            // in 0x3C2, while 0x3A3 0x391 begins with 0x3C3. Only the characters directly beside
            // it are looked at.
            const bool after_cased = i > 0 && is_cased(text[i - 1]);
            const bool before_cased = i + 1 < text.size() && is_cased(text[i + 1]);
            append_utf8(out, after_cased && !before_cased ? char32_t{0x3C2} : char32_t{0x3C3});
            return;
        }
        if (!locale_) {
            append_utf8(out, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
            return;
        }
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_)));
    }

private:
    locale_t locale_;
};

}  // namespace

// The first malformed sequence rejects the whole text; there is no partial result and no
// replacement character. Empty input gives an empty string, not nullopt.
std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += b0;
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t c = 0;
        // The smallest code point that needs the chosen length. It catches overlong forms: the
        // bytes C0 AF decode to 0x2F, which is below 0x80, so they are refused instead of read as
        // "/".
        char32_t minimum = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, c = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, c = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, c = b0 & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // i is below size() here, so the subtraction cannot wrap, and the continuation bytes read
        // next are known to exist.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        // A four-byte form can carry values up to 0x1FFFFF, and a three-byte form can spell
        // surrogates, so both ranges need their own test.
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out += c;
        i += length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Tab and line breaks count as control characters too, which is why validate_markdown has to
// except them by name.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A single marker is enough to reject. The other two lists count only together, anywhere in the
// text: "chat language" passes alone but not along with "permanent". The entries have to be lower
// case, because the text is lowered before the search.
bool contains_disallowed_text(std::string_view text) {
    static constexpr std::array<std::string_view, 16> markers = {
        "http://", "https://", "data:", "url(", "{{",       "}}",      "${",     "<%",
        "%>",      "{ %",      "{%",    "%}",   "!include", "<script", "<style", "<svg"};
    static constexpr std::array<std::string_view, 4> language = {"ui language", "chat language",
                                                                 "ui-sprache", "chat-sprache"};
    static constexpr std::array<std::string_view, 3> permanence = {"permanent", "always switch",
                                                                   "dauerhaft"};
    const std::string lower = ascii_lower(text);
    auto found = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (std::any_of(markers.begin(), markers.end(), found)) return true;
    return std::any_of(language.begin(), language.end(), found) &&
           std::any_of(permanence.begin(), permanence.end(), found);
}

// max_chars counts code points, so 80 umlauts fit a limit of 80 although they take 160 bytes.
bool visible_text(std::string_view text, std::size_t max_chars) {
    const auto chars = decode_utf8(text);
    if (!chars || chars->empty() || !trimmed(*chars)) return false;
    if (chars->size() > max_chars) return false;
    if (!single_line_chars(*chars)) return false;
    return !contains_disallowed_text(text);
}

// Looser than the single-line rules: the text may be empty, have outer white space and hold angle
// brackets, tabs and line breaks. The limit is in bytes.
Status validate_markdown(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    const auto bad = std::unexpected(PackageError::InvalidContent);
    if (bytes.size() > limit || starts_with_bom(bytes)) return bad;
    const auto chars = decode_utf8(as_text(bytes));
    if (!chars) return bad;
    for (char32_t c : *chars)
        if (is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') return bad;
    if (contains_disallowed_text(as_text(bytes))) return bad;
    return {};
}

// Empty text passes trimmed but falls to the lower bound of 8 characters.
bool valid_conversation_starter(std::string_view text) {
    const auto chars = decode_utf8(text);
    if (!chars || !trimmed(*chars)) return false;
    if (chars->size() < 8 || chars->size() > 240) return false;
    if (!single_line_chars(*chars)) return false;
    return !contains_disallowed_text(text);
}

// Text that cannot be decoded gives an empty string, and so does text made of white space alone,
// so an empty result does not tell the two apart.
std::string normalized_starter(std::string_view text) {
    static const LowerCase lower;
    const auto chars = decode_utf8(text);
    if (!chars) return {};
    std::u32string joined;
    // A space is only owed until the next visible character arrives, so white space at the end is
    // dropped; at the start none is owed because joined is still empty. "  A \t B " becomes "A B"
    // and, after lowering, "a b".
    bool pending_space = false;
    for (char32_t c : *chars) {
        if (is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined += U' ';
        pending_space = false;
        joined += c;
    }
    std::string out;
    out.reserve(joined.size());
    // Lowering waits until the text is joined, so that the sigma rule sees the neighbours left
    // after collapsing.
    for (std::size_t i = 0; i < joined.size(); ++i) lower.append(out, joined, i);
    return out;
}

}  // namespace companion_package
