/*
 * Builds a complete ZIP archive in memory. Each entry is compressed and appended behind its local
 * header, while its directory record grows in a second buffer that is joined on at the end, before
 * the closing record. Entries keep the caller's order, and times and modes are constants, so
 * neither the clock nor file attributes affect the result. Sizes are tested before they are
 * narrowed to the format's fields, and a value that does not fit gives OutputError.
 */
#include <zlib.h>

#include <limits>

#include "orvel/companion_builder/companion_builder.hpp"

namespace companion_builder {
namespace {

constexpr int deflate_level = 6;
constexpr std::uint16_t version_needed = 20;                   // 2.0: deflate
// The high byte 3 names Unix as the host, which tells readers to take the upper half of the
// external attributes as a file mode.
constexpr std::uint16_t made_by = (3u << 8) | version_needed;  // Unix
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0;                           // 00:00:00
// Years since 1980, month and day share 16 bits: 0 + 32 + 1 = 33. A plain zero would mean month 0
// and day 0.
constexpr std::uint16_t dos_date = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
constexpr std::uint32_t external_attributes = 0100644u << 16;   // regular file, rw-r--r--
constexpr std::uint64_t max_32 = std::numeric_limits<std::uint32_t>::max();

// ZIP numbers are little-endian: put32 of 0x04034b50 writes 50 4b 03 04.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Ends the stream on every return path, but only once `ready` says that it was initialised.
struct DeflateStream {
    z_stream stream{};
    bool ready = false;
    ~DeflateStream() {
        if (ready) deflateEnd(&stream);
    }
};

// Raw deflate (no zlib header), as ZIP method 8 stores it.
std::optional<Bytes> deflate_raw(std::span<const std::uint8_t> data) {
    DeflateStream s;
    if (deflateInit2(&s.stream, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return std::nullopt;
    s.ready = true;
    // The bound covers the worst case for this stream, so a single deflate call with Z_FINISH can
    // complete; any result but Z_STREAM_END is a failure.
    const uLong bound = deflateBound(&s.stream, static_cast<uLong>(data.size()));
    // zlib counts its buffers in uInt, so both sizes are tested before the casts below could cut
    // them.
    if (data.size() > std::numeric_limits<uInt>::max() || bound > std::numeric_limits<uInt>::max())
        return std::nullopt;
    Bytes out(bound);
    // The cast only satisfies zlib's field type; deflate does not write to its input.
    s.stream.next_in = const_cast<Bytef*>(data.data());
    s.stream.avail_in = static_cast<uInt>(data.size());
    s.stream.next_out = out.data();
    s.stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s.stream, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(s.stream.total_out);
    return out;
}

std::uint32_t crc_of(std::span<const std::uint8_t> data) {
    // Taken over the uncompressed bytes, as ZIP requires; the inner call supplies the starting
    // value.
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
}

}  // namespace

Result<Bytes> write_zip(std::span<const ZipEntry> entries) {
    const auto failed = std::unexpected(CliError::OutputError);
    // Without ZIP64 the archive holds at most 65,535 entries and 4 GiB; packages stay far below.
    if (entries.size() > 0xFFFF) return failed;
    Bytes archive;
    Bytes directory;
    for (const auto& entry : entries) {
        // The largest 32-bit value is refused too, because ZIP uses it to mark a ZIP64 field.
        if (entry.data.size() >= max_32 || entry.name.empty() || entry.name.size() > 0xFFFF)
            return failed;
        auto compressed = deflate_raw(entry.data);
        if (!compressed || compressed->size() >= max_32 || archive.size() >= max_32) return failed;
        const auto crc = crc_of(entry.data);
        const auto csize = static_cast<std::uint32_t>(compressed->size());
        const auto usize = static_cast<std::uint32_t>(entry.data.size());
        // Taken before the header is appended, so it points at the header itself. If the first
        // entry has a 5-byte name and 100 compressed bytes, the second starts at 30 + 5 + 100 =
        // 135.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const auto name_length = static_cast<std::uint16_t>(entry.name.size());

        put32(archive, 0x04034b50);
        put16(archive, version_needed);
        put16(archive, 0);  // flags: no encryption, no data descriptor
        put16(archive, method_deflate);
        put16(archive, dos_time);
        put16(archive, dos_date);
        put32(archive, crc);
        put32(archive, csize);
        put32(archive, usize);
        put16(archive, name_length);
        put16(archive, 0);  // no extra field
        archive.insert(archive.end(), entry.name.begin(), entry.name.end());
        archive.insert(archive.end(), compressed->begin(), compressed->end());

        // Repeats the values of the local header; the two must agree, so change them together.
        put32(directory, 0x02014b50);
        put16(directory, made_by);
        put16(directory, version_needed);
        put16(directory, 0);
        put16(directory, method_deflate);
        put16(directory, dos_time);
        put16(directory, dos_date);
        put32(directory, crc);
        put32(directory, csize);
        put32(directory, usize);
        put16(directory, name_length);
        put16(directory, 0);  // extra field
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, external_attributes);
        put32(directory, offset);
        directory.insert(directory.end(), entry.name.begin(), entry.name.end());
    }
    if (archive.size() >= max_32 || directory.size() >= max_32 ||
        archive.size() + directory.size() >= max_32)
        return failed;
    // Also taken before appending, as the directory starts where the entries end.
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    const auto directory_size = static_cast<std::uint32_t>(directory.size());
    archive.insert(archive.end(), directory.begin(), directory.end());
    // Written twice below, for this disk and in total, which are equal in a single-part archive.
    // No entries at all still gives a valid archive of 22 bytes.
    const auto count = static_cast<std::uint16_t>(entries.size());
    put32(archive, 0x06054b50);
    put16(archive, 0);  // this disk
    put16(archive, 0);  // disk with the directory
    put16(archive, count);
    put16(archive, count);
    put32(archive, directory_size);
    put32(archive, directory_offset);
    put16(archive, 0);  // no comment
    return archive;
}

}  // namespace companion_builder
