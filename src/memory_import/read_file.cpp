/*
 * Loads a small text file for import through a chain of checks, where the first one to fail picks
 * the error code. The name is judged first, then the opened descriptor, its size, the bytes read
 * and finally their encoding. The UTF-8 check serves three times: for the extension, the file name
 * and the content.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvel/memory_import/memory_import.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::memory_import {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Decodes each sequence to its code point and then judges the value. C3 A9 gives 3, then (3 << 6)
// | 0x29 = 0xE9, which is accepted. Empty input is valid.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if ((lead >> 5) == 0x6) {
            length = 2;
            cp = lead & 0x1fu;
        } else if ((lead >> 4) == 0xe) {
            length = 3;
            cp = lead & 0x0fu;
        } else if ((lead >> 3) == 0x1e) {
            length = 4;
            cp = lead & 0x07u;
        } else {
            // A continuation byte without a lead, or a lead of 0xF8 and above.
            return false;
        }
        // Keeps the loop below from reading past the end when the last sequence is cut short.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3fu);
        }
        // Smallest code point per sequence length; entries 0 and 1 only pad the index. C0 AF
        // decodes to 0x2F, below 0x80, and is refused as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::expected<MemoryImportFile, std::string> read_file(const std::filesystem::path& path) {
    // The type comes first: an unsupported name is refused without touching the file system.
    const std::string file_name = path.filename().string();
    const auto dot = file_name.rfind('.');
    // Refuses "notes", ".md" and "notes."; for "a.b.md" the last dot counts.
    if (file_name.empty() || dot == std::string::npos || dot == 0 || dot + 1 == file_name.size())
        return std::unexpected(kUnsupportedType);
    const std::string_view extension = std::string_view(file_name).substr(dot + 1);
    if (!valid_utf8(extension) ||
        !(ascii_iequals(extension, "md") || ascii_iequals(extension, "txt")))
        return std::unexpected(kUnsupportedType);
    // The name ends up in JSON, whose dump throws on invalid UTF-8.
    if (!valid_utf8(file_name)) return std::unexpected(kReadFailed);

    // O_NONBLOCK keeps a FIFO from hanging the open; it is refused by its metadata just after.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(kReadFailed);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(kReadFailed);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxBytes) return std::unexpected(kTooLarge);

    // Also bounded when the file grew between the metadata and the read.
    auto read = platform::read_bounded(fd.get(), kMaxBytes);
    if (!read) {
        return std::unexpected(
            read.error().refusal == platform::ReadRefusal::TooLarge ? kTooLarge : kReadFailed);
    }
    std::string data = std::move(*read);

    // Removed only after the size check, so the mark counts towards the limit.
    if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
    if (!valid_utf8(data)) return std::unexpected(kInvalidUtf8);
    return MemoryImportFile{file_name, std::move(data)};
}

}  // namespace orvel::memory_import
