/*
 * Opens a ZIP archive from a file or a memory span and streams single entries out of it.
 * Archive::open finds the end record, then parses the central directory into entries_ and the name
 * index. open_entry compares one entry with its local header and claims its byte range in spans_;
 * until that succeeds, a reader for the entry fails on its first read. An EntryReader pulls bytes
 * through ByteSource::read_at, inflates them when the method asks for it and folds them into a
 * running CRC-32. The checksum verdict comes only with the last read(), so bytes delivered earlier
 * are provisional until then.
 */
#include "zip_reader.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "orvel/platform/fd.hpp"

namespace companion_package::zip {
namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t descriptor_signature = 0x08074b50;
// These three sizes cover only the fixed part of each record. Names, extra fields and comments
// follow it with lengths stored inside the record, so the fixed part has to be read first.
constexpr std::size_t end_record_size = 22;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t chunk_size = 65536;

constexpr std::uint16_t flag_encrypted = 1u << 0;
constexpr std::uint16_t flag_descriptor = 1u << 3;
constexpr std::uint16_t flag_strong_encryption = 1u << 6;
constexpr std::uint16_t flag_masked_directory = 1u << 13;

// ZIP fields are little-endian and may sit at odd addresses, so they are put together byte by byte
// instead of through a pointer cast. The bytes 50 4b give 0x4b50.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift, which keeps a top byte of 0x80 or more out of
// signed arithmetic. The bytes 50 4b 03 04 give 0x04034b50, the local signature.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class FileSource final : public ByteSource {
public:
    FileSource(orvel::platform::UniqueFd fd, std::uint64_t size)
        : fd_(std::move(fd)), size_(size) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        // Testing the offset first keeps size_ - offset from wrapping, and comparing against the
        // remainder avoids an offset + length sum that could overflow. With size_ 100 and offset
        // 90, 10 bytes pass and 11 fail.
        if (offset > size_ || out.size() > size_ - offset) return false;
        std::size_t done = 0;
        while (done < out.size()) {
            // pread may deliver fewer bytes than asked, so the loop goes on from `done`. It also
            // leaves the descriptor's file position alone, so reads at different offsets do not
            // disturb each other.
            const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // the file shrank or failed under us
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    orvel::platform::UniqueFd fd_;
    // Fixed when the file is opened. Bytes appended later stay out of reach, and the offsets
    // worked out from the end of the file remain consistent.
    std::uint64_t size_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

private:
    // A view, not a copy: the caller must keep the bytes alive and unchanged for as long as the
    // source, and any archive holding it, is in use.
    std::span<const std::uint8_t> bytes_;
};

// The same CRC-32 as zlib's, computed with carry-less multiplication where the CPU has it: the
// table-driven one cost as much as inflating and hashing together.
std::uint32_t update_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // Starting from 0 and feeding each result back in gives the same value as one call over all
    // the bytes, so an entry can be hashed piece by piece.
    return libdeflate_crc32(crc, data, size);
}

}  // namespace

std::expected<std::unique_ptr<ByteSource>, int> open_file_source(
    const std::filesystem::path& path) {
    // Non-blocking so that a FIFO put in place of the file cannot stall the open.
    orvel::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    // A FIFO or device is turned away here: its st_size does not bound what can be read, and a
    // pipe does not support pread.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(errno ? errno : EINVAL);
    return std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::unique_ptr<ByteSource> memory_source(std::span<const std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(bytes);
}

bool Entry::is_directory() const {
    // DOS directory attribute, whatever the host; Unix type bits are judged by the caller.
    return (external_attributes & 0x10u) != 0;
}

std::expected<Archive, bool> Archive::open(std::unique_ptr<ByteSource> source,
                                           std::uint64_t max_entries) {
    const std::uint64_t size = source->size();
    if (size < end_record_size) return std::unexpected(false);
    // The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
    // bytes before the end of the file. Nothing earlier needs to be searched.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, end_record_size + 0xFFFF);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
    if (!source->read_at(size - tail_size, tail)) return std::unexpected(false);

    // The end record is the last signature whose comment reaches exactly to the end of the file.
    std::optional<std::size_t> end_at;
    // Walks backwards from the last position where a whole record fits. The decrement happens in
    // the condition, so a tail of exactly 22 bytes tests only i = 0.
    for (std::size_t i = tail.size() - end_record_size + 1; i-- > 0;) {
        if (le32(&tail[i]) != end_signature) continue;
        // A signature inside the comment usually fails this test, because its own comment length
        // must land on the last byte. In a 30-byte tail, a record at i = 0 needs a comment length
        // of 8.
        if (i + end_record_size + le16(&tail[i + 20]) == tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) return std::unexpected(false);
    const std::uint8_t* end = &tail[*end_at];
    const std::uint64_t end_offset = size - tail_size + *end_at;
    const std::uint16_t disk = le16(end + 4);
    const std::uint16_t directory_disk = le16(end + 6);
    const std::uint16_t count_on_disk = le16(end + 8);
    const std::uint16_t count = le16(end + 10);
    const std::uint32_t directory_size = le32(end + 12);
    const std::uint32_t directory_offset = le32(end + 16);
    if (disk != 0 || directory_disk != 0 || count_on_disk != count) return std::unexpected(false);
    // ZIP64 archives are not produced for packages; their markers are refused.
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
        return std::unexpected(false);
    // A ZIP64 locator is 20 bytes long and sits directly before the end record, so its signature
    // would be found at this offset.
    if (end_offset >= 20) {
        std::uint8_t locator[4];
        if (source->read_at(end_offset - 20, locator) && le32(locator) == zip64_locator_signature)
            return std::unexpected(false);
    }
    // The directory must end right where the end record begins: no gaps, no prefixed data.
    if (static_cast<std::uint64_t>(directory_offset) + directory_size != end_offset)
        return std::unexpected(false);

    Archive archive;
    archive.recorded_count_ = count;
    archive.directory_offset_ = directory_offset;
    // Success without entries: entries() is empty while recorded_count() holds the real number.
    // Callers must compare that count with their limit before they take an empty list for an empty
    // archive.
    if (count > max_entries) {
        archive.source_ = std::move(source);
        return archive;
    }

    std::vector<std::uint8_t> directory(directory_size);
    if (!source->read_at(directory_offset, directory)) return std::unexpected(false);
    std::size_t pos = 0;
    archive.entries_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The fixed part must fit before any of its fields is read. pos never passes
        // directory.size(), so the subtraction cannot wrap.
        if (directory.size() - pos < central_header_size) return std::unexpected(false);
        const std::uint8_t* h = &directory[pos];
        if (le32(h) != central_signature) return std::unexpected(false);
        const std::size_t name_length = le16(h + 28);
        const std::size_t extra_length = le16(h + 30);
        const std::size_t comment_length = le16(h + 32);
        const std::size_t record =
            central_header_size + name_length + extra_length + comment_length;
        // Second bounds check, now with the variable parts included; the name below is read from
        // this range. Three 16-bit lengths plus 46 cannot overflow size_t.
        if (directory.size() - pos < record) return std::unexpected(false);
        if (le16(h + 34) != 0) return std::unexpected(false);  // entry on another disk
        Entry e;
        e.made_by = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.external_attributes = le32(h + 38);
        e.local_offset = le32(h + 42);
        e.central_offset = directory_offset + pos;
        // All ones marks a value kept in a ZIP64 extra field. Such fields are not parsed here, so
        // the number must not be used as a real size or offset.
        if (e.compressed_size == 0xFFFFFFFF || e.uncompressed_size == 0xFFFFFFFF ||
            e.local_offset == 0xFFFFFFFF)
            return std::unexpected(false);
        e.name.assign(reinterpret_cast<const char*>(h + central_header_size), name_length);
        archive.entries_.push_back(std::move(e));
        pos += record;
    }
    // The recorded count and the directory size must agree: bytes left over after the last counted
    // header make the archive invalid.
    if (pos != directory.size()) return std::unexpected(false);
    // emplace keeps an existing key, so with duplicate names the index points at the lowest
    // position. The later duplicates stay reachable through entries().
    for (std::size_t i = 0; i < archive.entries_.size(); ++i)
        archive.index_.emplace(archive.entries_[i].name, i);
    archive.source_ = std::move(source);
    return archive;
}

// Succeeds at once for an entry that is already open, which also keeps it from colliding with its
// own span. A failed attempt changes neither the entry nor spans_. An index out of range throws
// std::out_of_range.
bool Archive::open_entry(std::size_t index) {
    Entry& e = entries_.at(index);
    if (e.opened) return true;
    if (e.flags & (flag_encrypted | flag_strong_encryption | flag_masked_directory)) return false;
    if (e.method != 0 && e.method != 8) return false;
    // Stored data is copied through unchanged, so the two sizes can only be equal.
    if (e.method == 0 && e.compressed_size != e.uncompressed_size) return false;

    std::uint8_t h[local_header_size];
    if (e.local_offset >= directory_offset_ || !source_->read_at(e.local_offset, h)) return false;
    if (le32(h) != local_signature) return false;
    const std::uint16_t flags = le16(h + 6);
    const std::uint16_t method = le16(h + 8);
    const std::uint32_t crc = le32(h + 14);
    const std::uint32_t compressed = le32(h + 18);
    const std::uint32_t uncompressed = le32(h + 22);
    const std::size_t name_length = le16(h + 26);
    const std::size_t extra_length = le16(h + 28);
    if (flags != e.flags || method != e.method) return false;
    const bool sizes_match =
        crc == e.crc32 && compressed == e.compressed_size && uncompressed == e.uncompressed_size;
    // With a descriptor the local header may hold zeros because the real values follow the data.
    // Either all three fields match the central directory or all three are zero; a mix is refused.
    if (e.flags & flag_descriptor) {
        if (!sizes_match && (crc != 0 || compressed != 0 || uncompressed != 0)) return false;
    } else if (!sizes_match) {
        return false;
    }
    if (name_length != e.name.size()) return false;
    std::string local_name(name_length, '\0');
    if (!source_->read_at(e.local_offset + local_header_size,
                          {reinterpret_cast<std::uint8_t*>(local_name.data()), name_length}))
        return false;
    if (local_name != e.name) return false;

    const std::uint64_t data_offset =
        e.local_offset + local_header_size + name_length + extra_length;
    // The terms come from fields of at most 32 bits, so this 64-bit sum cannot wrap.
    std::uint64_t end = data_offset + e.compressed_size;
    if (e.flags & flag_descriptor) {
        // The descriptor must repeat the central directory's values.
        std::uint8_t d[16];
        // The descriptor's signature is optional, so 12 bytes are read first and 16 only when the
        // signature is there. In that case the three values start at byte 4.
        if (end + 12 > directory_offset_ || !source_->read_at(end, {d, 12})) return false;
        std::size_t at = 0;
        if (le32(d) == descriptor_signature) {
            if (end + 16 > directory_offset_ || !source_->read_at(end, {d, 16})) return false;
            at = 4;
        }
        if (le32(d + at) != e.crc32 || le32(d + at + 4) != e.compressed_size ||
            le32(d + at + 8) != e.uncompressed_size)
            return false;
        end += at + 12;
    }
    if (end > directory_offset_) return false;

    // No two entries may share bytes: overlapping entries are how small archives claim huge data.
    auto next = spans_.lower_bound(e.local_offset);
    if (next != spans_.end() && next->first < end) return false;
    if (next != spans_.begin() && std::prev(next)->second > e.local_offset) return false;
    spans_.emplace(e.local_offset, end);

    e.data_offset = data_offset;
    e.opened = true;
    return true;
}

std::optional<std::size_t> Archive::find(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// The reader keeps references to the source and the entry, so the archive must outlive it.
EntryReader Archive::reader(std::size_t index) const {
    return EntryReader(*source_, entries_.at(index));
}

EntryReader::EntryReader(const ByteSource& source, const Entry& entry)
    : source_(source), entry_(entry), crc_(0) {
    // Without open_entry the data offset is not known, so the reader starts out failed and each
    // read() returns an error.
    if (!entry.opened) failed_ = true;
}

EntryReader::~EntryReader() {
    if (stream_ready_) inflateEnd(&stream_);
}

// Runs once all the entry's bytes have been hashed. After a match later reads return 0; after a
// mismatch they fail.
bool EntryReader::finish() {
    ended_ = true;
    if (crc_ != entry_.crc32) failed_ = true;
    return !failed_;
}

std::expected<std::size_t, bool> EntryReader::read(std::span<std::uint8_t> out) {
    if (failed_) return std::unexpected(false);
    // An empty buffer also yields 0, without ending the entry or checking its CRC. Pass room for
    // at least one byte when 0 is meant to signal the end.
    if (ended_ || out.empty()) return 0;
    auto result = entry_.method == 0 ? read_stored(out) : read_deflated(out);
    if (!result) failed_ = true;
    return result;
}

std::expected<std::size_t, bool> EntryReader::read_stored(std::span<std::uint8_t> out) {
    const std::uint64_t left = entry_.compressed_size - input_position_;
    // The end is noticed only on the call after the last byte, so callers must read until 0 or an
    // error to learn the checksum result.
    if (left == 0) {
        if (!finish()) return std::unexpected(false);
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    if (!source_.read_at(entry_.data_offset + input_position_, out.first(n)))
        return std::unexpected(false);
    input_position_ += n;
    crc_ = update_crc(crc_, out.data(), n);
    return n;
}

std::expected<std::size_t, bool> EntryReader::read_deflated(std::span<std::uint8_t> out) {
    if (stream_ended_) {
        if (!finish()) return std::unexpected(false);
        return 0;
    }
    if (!stream_ready_) {
        // Negative window bits select raw deflate, the form ZIP stores, with no zlib header or
        // trailer. The flag set next tells the destructor that there is a state to release.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return std::unexpected(false);
        stream_ready_ = true;
        input_.resize(chunk_size);
    }
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 0x40000000));
    while (true) {
        // Refills only when zlib has used up the previous chunk. Unused input stays in input_
        // between calls, and next_in keeps pointing into it.
        if (stream_.avail_in == 0) {
            const std::uint64_t left = entry_.compressed_size - input_position_;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size));
            if (n > 0) {
                if (!source_.read_at(entry_.data_offset + input_position_, {input_.data(), n}))
                    return std::unexpected(false);
                input_position_ += n;
            }
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<uInt>(n);
        }
        // Everything has been fed in at this point, but zlib may still hold output that did not
        // fit before. Z_FINISH asks for that rest.
        const bool input_exhausted =
            stream_.avail_in == 0 && input_position_ == entry_.compressed_size;
        const int rc = inflate(&stream_, input_exhausted ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = out.size() - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            // Compressed bytes after the end of the deflate stream are not ours to ignore.
            if (stream_.avail_in != 0 || input_position_ != entry_.compressed_size)
                return std::unexpected(false);
            crc_ = update_crc(crc_, out.data(), produced);
            // The last bytes are handed out first and the CRC is judged on the next call. An end
            // without new output is judged right away, since returning 0 already means success.
            if (produced > 0) {
                stream_ended_ = true;
                return produced;
            }
            if (!finish()) return std::unexpected(false);
            return 0;
        }
        // Z_BUF_ERROR only means that this call could make no progress, and the stream can
        // continue. Other codes here, such as Z_DATA_ERROR, are final.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(false);
        if (produced > 0) {
            crc_ = update_crc(crc_, out.data(), produced);
            return produced;
        }
        // No progress with all input consumed: the stream is truncated.
        if (input_exhausted) return std::unexpected(false);
    }
}

}  // namespace companion_package::zip
