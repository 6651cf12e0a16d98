/*
 * Implements the platform interfaces for Linux: an operating system with a fixed version and a
 * descriptive string, and a language model that turns down all work. The string is built once, at
 * construction, from os-release text and the kernel's names, which pass through linuxVersionString
 * to be looked up, unquoted, joined and cleaned. The model keeps no state: its queries give
 * constants, and its fallible calls return errors at once, except that a stream fails on its first
 * read.
 */
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "orvel/model_helper/model_helper.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::model_helper {
namespace {

constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// Stands in for the OS gates: Linux has no macOS version, so it answers one the helper serves
// on, where the model's own capabilities decide what metadata claims.
constexpr OsVersion kLinuxReportedVersion{27, 0, 0};

// Shared description for each ModelError the Linux model and its stream return.
constexpr const char* kNoModel = "no on-device language model on this system";

// A failed open and a failed read both give nullopt, so the caller can simply try another path.
std::optional<std::string> readSmallFile(const char* path) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    auto data = platform::read_bounded(fd.get(), kOsReleaseLimit);
    if (!data) return std::nullopt;
    return std::move(*data);
}

// One os-release value: unquoted, or in single or double quotes with shell-style escapes.
std::string unquote(std::string_view v) {
    // The size test comes first: an empty view has no front, and a lone quote would pass as its
    // own closing quote. Text with unmatched quotes is returned unchanged.
    if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) {
        return std::string(v);
    }
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Inside double quotes a backslash is dropped and the character after it kept, so "a\"b"
        // gives a"b. Inside single quotes it stays, as does a backslash with nothing after it.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// The first matching line wins. The key must start the line and be followed directly by '=', so
// VERSION does not match VERSION_ID=.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed. Without this case npos + 1 would wrap to 0 and the
        // same text would be scanned forever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            return unquote(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

// The lead byte gives the sequence length and the top bits, and each following byte adds six more.
// For C3 A9, cp starts at 3 and becomes 3 * 64 + 41 = 233, which is U+00E9.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the inner loop, so a sequence cut short at the end is never read past the
        // view.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0, below 0x80, and is refused as overlong; surrogates and values above
        // 0x10FFFF are refused too.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Every event carries this text, so it must never stop an event from being written.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) out += c;
    }
    // Tested after the control bytes are gone, since removing one can bring other bytes together.
    // If the result is not UTF-8, every byte from 0x80 up is dropped, even those of well-formed
    // characters.
    if (validUtf8(out)) return out;
    std::string ascii;
    for (char c : out) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    return ascii;
}

class LinuxOperatingSystem final : public OperatingSystem {
public:
    // /usr/lib is read only when /etc gives nothing. If uname fails, the kernel part is just
    // "Linux"; if both files fail, the string holds the kernel part alone.
    LinuxOperatingSystem() {
        auto text = readSmallFile("/etc/os-release");
        if (!text) text = readSmallFile("/usr/lib/os-release");
        utsname names{};
        const bool haveNames = ::uname(&names) == 0;
        versionString_ = linuxVersionString(text.value_or(""), haveNames ? names.sysname : "Linux",
                                            haveNames ? names.release : "");
    }
    // Independent of the running kernel; 27.0.0 meets both kServingGate and kCapabilityGate.
    OsVersion version() const override { return kLinuxReportedVersion; }
    std::string versionString() const override { return versionString_; }

private:
    std::string versionString_;
};

// Fails on each call instead of reporting end of stream, so a caller cannot take the missing model
// for an empty answer.
class NoSnapshots final : public SnapshotStream {
public:
    std::expected<std::optional<std::string>, ModelError> next() override {
        return std::unexpected(ModelError{.description = kNoModel});
    }
};

class LinuxLanguageModel final : public LanguageModel {
public:
    Availability availability() override {
        return {.available = false, .reason = "deviceNotEligible"};
    }
    bool supportsLocale(std::string_view) override { return false; }
    // A usable size rather than zero, although there is no model behind it.
    std::int64_t contextSize() override { return kFallbackContextSize; }
    // Empty braces leave every capability flag false.
    ModelCapabilities capabilities() override { return {}; }
    ModelVariant variant() override {
        return {.kind = ModelVariant::Kind::other, .displayName = "none"};
    }
    std::expected<GenerationSchema, SchemaUnsupported> generationSchema(
        DynamicGenerationSchema) override {
        return std::unexpected(SchemaUnsupported{});
    }
    std::expected<std::int64_t, ModelError> tokenCount(std::span<const std::string>) override {
        return std::unexpected(ModelError{.description = kNoModel});
    }
    std::expected<std::int64_t, ModelError> tokenCount(const GenerationSchema&) override {
        return std::unexpected(ModelError{.description = kNoModel});
    }
    // The result is never null; the error arrives with the first next().
    std::unique_ptr<SnapshotStream> streamResponse(const std::string&, const std::string&,
                                                   const GenerationOptions&) override {
        return std::make_unique<NoSnapshots>();
    }
    std::expected<std::string, ModelError> respond(const std::string&, const std::string&,
                                                   const GenerationSchema&, bool,
                                                   const GenerationOptions&) override {
        return std::unexpected(ModelError{.description = kNoModel});
    }
};

}  // namespace

// PRETTY_NAME is preferred, then NAME with VERSION if present. With NAME=Foo, VERSION=1.2 and
// kernel "Linux" "6.1" the result is "Foo 1.2; Linux 6.1". A PRETTY_NAME that is present but empty
// still blocks NAME, leaving only the kernel part.
std::string linuxVersionString(std::string_view osRelease, std::string_view kernelName,
                               std::string_view kernelRelease) {
    std::string distribution;
    if (auto pretty = osReleaseValue(osRelease, "PRETTY_NAME")) {
        distribution = *pretty;
    } else if (auto name = osReleaseValue(osRelease, "NAME")) {
        distribution = *name;
        if (auto version = osReleaseValue(osRelease, "VERSION")) distribution += " " + *version;
    }
    std::string kernel(kernelName);
    if (!kernelRelease.empty()) kernel += (kernel.empty() ? "" : " ") + std::string(kernelRelease);
    // The separator is written only between two non-empty parts. Cleaning comes last, so it covers
    // both sources.
    if (distribution.empty()) return printable(kernel);
    if (kernel.empty()) return printable(distribution);
    return printable(distribution + "; " + kernel);
}

std::unique_ptr<LanguageModel> makeLinuxLanguageModel() {
    return std::make_unique<LinuxLanguageModel>();
}

std::unique_ptr<OperatingSystem> makeLinuxOperatingSystem() {
    return std::make_unique<LinuxOperatingSystem>();
}

}  // namespace orvel::model_helper
