#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// The JPEG library's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "orvel/companion_builder/companion_builder.hpp"
#include "orvel/companion_package/jpeg_guard.hpp"

namespace companion_builder {
namespace {

using companion_package::install_jpeg_guard;
using companion_package::JpegGuard;

constexpr std::uint64_t decoder_memory_limit = 536'870'912;
constexpr int jpeg_quality = 90;

struct RawImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // RGB rows without padding. Left uninitialised so that a header claiming a huge image costs
    // memory only for the rows that actually decode.
    std::unique_ptr<std::uint8_t[]> pixels;
};

// Only plain C data lives in this frame between setjmp and longjmp; `out` belongs to the caller.
bool decode_jpeg(const unsigned char* data, unsigned long size, RawImage* out) {
    jpeg_decompress_struct info;
    JpegGuard guard;
    info.err = install_jpeg_guard(guard);
    if (setjmp(guard.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(decoder_memory_limit);
    info.progress = &guard.progress;
    jpeg_mem_src(&info, data, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || guard.warned) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // CMYK cannot be converted to RGB by the library; it is decoded as is and converted below.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const std::uint64_t components = cmyk ? 4 : 3;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(info.image_width) * components;
    if (info.image_width == 0 || info.image_height == 0 ||
        row_bytes * info.image_height > decoder_memory_limit) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    try {
        out->pixels = std::make_unique_for_overwrite<std::uint8_t[]>(row_bytes * info.image_height);
    } catch (const std::bad_alloc&) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    std::uint8_t* pixels = out->pixels.get();
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + row_bytes * info.output_scanline;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    }
    const bool complete = info.output_scanline == info.output_height;
    if (complete) jpeg_finish_decompress(&info);
    const bool inverted = info.saw_Adobe_marker != 0;
    out->width = info.image_width;
    out->height = info.image_height;
    jpeg_destroy_decompress(&info);
    if (!complete || guard.warned) return false;
    if (cmyk) {
        // Adobe writers store CMYK inverted, so the stored value is already 255 - ink.
        std::uint8_t* p = pixels;
        const std::size_t count = static_cast<std::size_t>(out->width) * out->height;
        for (std::size_t i = 0; i < count; ++i) {
            unsigned c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            p[3 * i] = static_cast<std::uint8_t>(c * k / 255);
            p[3 * i + 1] = static_cast<std::uint8_t>(m * k / 255);
            p[3 * i + 2] = static_cast<std::uint8_t>(y * k / 255);
        }
    }
    return true;
}

struct JpegOutput {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

bool encode_jpeg(const RawImage* image, JpegOutput* out) {
    jpeg_compress_struct info;
    JpegGuard guard;
    info.err = install_jpeg_guard(guard);
    if (setjmp(guard.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out->buffer, &out->size);
    info.image_width = image->width;
    info.image_height = image->height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, jpeg_quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t row_bytes = static_cast<std::size_t>(image->width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = image->pixels.get() + row_bytes * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return !guard.warned;
}

Result<Bytes> normalize_jpeg(std::span<const std::uint8_t> content) {
    const auto bad = std::unexpected(CliError::InvalidImage);
    RawImage image;
    if (content.empty() || !decode_jpeg(content.data(), content.size(), &image)) return bad;
    JpegOutput out;
    const bool ok = encode_jpeg(&image, &out);
    Bytes bytes;
    if (ok && out.buffer != nullptr) bytes.assign(out.buffer, out.buffer + out.size);
    std::free(out.buffer);
    if (!ok || bytes.empty()) return bad;
    return bytes;
}

// The lossless encoder leaves out the alpha channel when every pixel is opaque, and the result
// would no longer read as a picture with alpha. The VP8L header's alpha bit says the channel is
// used; setting it keeps every pixel as it is.
bool mark_alpha_used(Bytes& webp) {
    // RIFF header (12), "VP8L" chunk header (8), signature 0x2f, then 14+14 bits of size and the
    // alpha bit (bit 28 of the little-endian word).
    constexpr std::size_t kBits = 21;
    if (webp.size() < kBits + 4 || std::memcmp(webp.data() + 12, "VP8L", 4) != 0 ||
        webp[20] != 0x2f)
        return false;
    webp[kBits + 3] |= 0x10;
    return true;
}

Result<Bytes> normalize_webp(std::span<const std::uint8_t> content, bool needs_alpha) {
    const auto bad = std::unexpected(CliError::InvalidImage);
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(content.data(), content.size(), &features) != VP8_STATUS_OK) return bad;
    if (features.has_animation || features.width < 1 || features.height < 1) return bad;
    if (needs_alpha && !features.has_alpha) return bad;
    const std::uint64_t stride = static_cast<std::uint64_t>(features.width) * 4;
    if (stride * static_cast<std::uint64_t>(features.height) > decoder_memory_limit) return bad;
    const std::size_t rgba_size = stride * static_cast<std::uint64_t>(features.height);
    std::unique_ptr<std::uint8_t[]> rgba;
    try {
        rgba = std::make_unique_for_overwrite<std::uint8_t[]>(rgba_size);
    } catch (const std::bad_alloc&) {
        return bad;
    }
    if (WebPDecodeRGBAInto(content.data(), content.size(), rgba.get(), rgba_size,
                           static_cast<int>(stride)) == nullptr)
        return bad;
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.get(), features.width, features.height,
                                                    static_cast<int>(stride), &encoded);
    Bytes bytes;
    if (size > 0 && encoded != nullptr) bytes.assign(encoded, encoded + size);
    WebPFree(encoded);
    if (bytes.empty()) return bad;
    if (features.has_alpha) {
        WebPBitstreamFeatures again;
        if (WebPGetFeatures(bytes.data(), bytes.size(), &again) != VP8_STATUS_OK) return bad;
        if (!again.has_alpha && !mark_alpha_used(bytes)) return bad;
    }
    return bytes;
}

}  // namespace

Result<Bytes> normalize_image(std::string_view path, std::span<const std::uint8_t> content) {
    const bool sprite = path.find("/chat/") != std::string_view::npos ||
                        path.find("/chibi/") != std::string_view::npos;
    if (path.ends_with(".webp")) return normalize_webp(content, sprite);
    if (path.ends_with(".jpg") || path.ends_with(".jpeg")) {
        // JPEG has no alpha channel, so a JPEG sprite can never qualify.
        if (sprite) return std::unexpected(CliError::InvalidImage);
        return normalize_jpeg(content);
    }
    return std::unexpected(CliError::InvalidImage);
}

}  // namespace companion_builder
