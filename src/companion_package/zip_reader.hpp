#pragma once
// A small bounded ZIP reader. It keeps entry names as raw bytes, parses the central directory and
// every local header itself, refuses overlapping entries and header disagreement, and checks each
// entry's CRC-32 at its end. Recorded sizes are reported, never trusted for allocation.
#include <zlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace companion_package::zip {

// Random access to the archive bytes; read_at fills `out` completely or fails.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

std::expected<std::unique_ptr<ByteSource>, int> open_file_source(const std::filesystem::path& path);
std::unique_ptr<ByteSource> memory_source(std::span<const std::uint8_t> bytes);

struct Entry {
    std::string name;  // raw bytes as recorded in the central directory
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_offset = 0;
    std::uint64_t central_offset = 0;  // of its central directory header
    std::uint64_t data_offset = 0;     // known once the entry is opened
    bool opened = false;

    bool is_directory() const;
    bool records_unix_mode() const { return (made_by >> 8) == 3; }
    std::uint32_t unix_mode() const { return external_attributes >> 16; }
};

class EntryReader;

class Archive {
public:
    // Reads the end record; the central directory is parsed only when the recorded entry count
    // is within `max_entries`, so an oversized directory costs nothing.
    static std::expected<Archive, bool> open(std::unique_ptr<ByteSource> source,
                                             std::uint64_t max_entries);

    std::uint64_t recorded_count() const { return recorded_count_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Reads and checks the local header; false when it is unreadable, disagrees with the central
    // directory, overlaps another entry, is encrypted or uses a method other than stored/deflate.
    bool open_entry(std::size_t index);

    // The first entry recorded under exactly this name.
    std::optional<std::size_t> find(std::string_view name) const;

    // Only for opened entries.
    EntryReader reader(std::size_t index) const;

private:
    Archive() = default;
    std::unique_ptr<ByteSource> source_;
    std::uint64_t recorded_count_ = 0;
    std::uint64_t directory_offset_ = 0;
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::map<std::uint64_t, std::uint64_t> spans_;  // start -> end of every opened entry
};

// Streams one entry's uncompressed bytes. read() returns the number of bytes placed in `out`
// (at least 1), 0 once the entry has ended and its CRC-32 matched, or false on any failure.
class EntryReader {
public:
    EntryReader(const ByteSource& source, const Entry& entry);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    EntryReader(EntryReader&&) = delete;

    std::expected<std::size_t, bool> read(std::span<std::uint8_t> out);

private:
    std::expected<std::size_t, bool> read_stored(std::span<std::uint8_t> out);
    std::expected<std::size_t, bool> read_deflated(std::span<std::uint8_t> out);
    bool finish();

    const ByteSource& source_;
    const Entry& entry_;
    std::uint64_t input_position_ = 0;  // compressed bytes consumed from the archive
    std::uint32_t crc_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    z_stream stream_{};
    bool stream_ready_ = false;
    bool stream_ended_ = false;
    std::vector<std::uint8_t> input_;
};

}  // namespace companion_package::zip
