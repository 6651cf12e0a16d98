// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include "internal.hpp"
#include "orvel/companion_package/jpeg_guard.hpp"

namespace companion_package {
namespace {

constexpr std::size_t max_image_bytes = 20'971'520;
constexpr std::uint32_t max_dimension = 8192;
constexpr long decoder_memory_limit = 536'870'912;

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;
};

// What a decoder may allocate for one picture, reserved from the verification's budget before it
// starts, so that decoders running side by side never hold more than the budget together.
constexpr std::uint64_t decoder_fixed_bytes = 1u << 20;  // tables, state, small buffers

// libjpeg keeps a few rows per component, and, when the file has more than one scan (progressive
// or not interleaved), every coefficient of the picture: 64 of 2 bytes per 8x8 block of each
// component, rounded up to whole MCUs. The decoder is held to this amount (below).
std::uint64_t jpeg_reservation(const jpeg_decompress_struct& info) {
    std::uint64_t bytes =
        decoder_fixed_bytes + (std::uint64_t{info.image_width} + 64) * info.num_components * 64;
    const bool whole_picture = info.progressive_mode || info.comps_in_scan < info.num_components;
    if (!whole_picture) return bytes;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const auto round_up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
        const std::uint64_t h = std::max(comp.h_samp_factor, 1);
        const std::uint64_t v = std::max(comp.v_samp_factor, 1);
        bytes += round_up(comp.width_in_blocks, h) * round_up(comp.height_in_blocks, v) * 128;
    }
    return bytes;
}

// libwebp cannot be held to an amount, so the reservation covers what it allocates: the output
// (RGBA or RGB), plus for a lossless picture a 32-bit working copy of every pixel, and for a
// lossy one its alpha plane and the rows it filters.
std::uint64_t webp_reservation(const WebPBitstreamFeatures& f) {
    const std::uint64_t pixels = std::uint64_t(f.width) * std::uint64_t(f.height);
    const std::uint64_t per_pixel = f.format == 1 ? 7 : 9;  // 1: lossy; lossless or mixed: 9
    return decoder_fixed_bytes + pixels * per_pixel + std::uint64_t(f.width) * 256;
}

struct Admission {
    DecodeBudget* budget = nullptr;
    std::uint64_t held = 0;
    bool admit(std::uint64_t bytes) {
        if (!budget) return true;
        if (!budget->acquire(bytes)) return false;
        held = bytes;
        return true;
    }
    ~Admission() {
        if (budget && held) budget->release(held);
    }
};

// Plain C data only between setjmp and longjmp: no destructor is ever skipped.
bool decode_jpeg_raw(const unsigned char* data, unsigned long size, Decoded* out,
                     Admission* admission) {
    jpeg_decompress_struct info;
    JpegGuard guard;
    info.err = install_jpeg_guard(guard);
    if (setjmp(guard.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = decoder_memory_limit;
    info.progress = &guard.progress;
    jpeg_mem_src(&info, data, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || guard.warned) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (info.image_width < 1 || info.image_width > max_dimension || info.image_height < 1 ||
        info.image_height > max_dimension) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const std::uint64_t reserved = jpeg_reservation(info);
    if (reserved > static_cast<std::uint64_t>(decoder_memory_limit) ||
        !admission->admit(reserved)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The whole-picture buffers come out of this amount; more than was reserved fails the image.
    info.mem->max_memory_to_use = static_cast<long>(reserved);
    jpeg_start_decompress(&info);
    const JDIMENSION stride = info.output_width * static_cast<JDIMENSION>(info.output_components);
    JSAMPARRAY rows =
        (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, stride, 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    const bool ok = !guard.warned;
    out->width = info.image_width;
    out->height = info.image_height;
    out->alpha = false;
    jpeg_destroy_decompress(&info);
    return ok;
}

std::optional<Decoded> decode_jpeg(std::span<const std::uint8_t> bytes, DecodeBudget* budget) {
    Decoded d;
    Admission admission{budget};
    if (bytes.empty() || !decode_jpeg_raw(bytes.data(), bytes.size(), &d, &admission))
        return std::nullopt;
    return d;
}

std::optional<Decoded> decode_webp(std::span<const std::uint8_t> bytes, DecodeBudget* budget) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK)
        return std::nullopt;
    const auto& f = config.input;
    if (f.has_animation || f.width < 1 || f.height < 1 ||
        static_cast<std::uint32_t>(f.width) > max_dimension ||
        static_cast<std::uint32_t>(f.height) > max_dimension)
        return std::nullopt;
    const std::uint64_t reserved = webp_reservation(f);
    Admission admission{budget};
    if (reserved > static_cast<std::uint64_t>(decoder_memory_limit) || !admission.admit(reserved))
        return std::nullopt;
    config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    const bool ok = status == VP8_STATUS_OK && config.output.width == f.width &&
                    config.output.height == f.height;
    WebPFreeDecBuffer(&config.output);
    if (!ok) return std::nullopt;
    return Decoded{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                   f.has_alpha != 0};
}

}  // namespace

bool DecodeBudget::acquire(std::uint64_t bytes) {
    if (bytes > total_) return false;
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return available_ >= bytes; });
    available_ -= bytes;
    return true;
}

void DecodeBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
    }
    freed_.notify_all();
}

Result<ImageSize> validate_image(std::string_view path, std::span<const std::uint8_t> bytes) {
    return validate_image(path, bytes, nullptr);
}

Result<ImageSize> validate_image(std::string_view path, std::span<const std::uint8_t> bytes,
                                 DecodeBudget* budget) {
    const auto bad = std::unexpected(PackageError::InvalidImage);
    if (bytes.size() > max_image_bytes) return bad;
    const auto decoded =
        path.ends_with(".webp") ? decode_webp(bytes, budget) : decode_jpeg(bytes, budget);
    if (!decoded) return bad;
    if (decoded->width < 1 || decoded->width > max_dimension || decoded->height < 1 ||
        decoded->height > max_dimension)
        return bad;
    if (path == card_path && (decoded->width != 768 || decoded->height != 1344)) return bad;
    if (path.find("/background/") != std::string_view::npos &&
        (decoded->width != 1344 || decoded->height != 768))
        return bad;
    const bool sprite = path.find("/chat/") != std::string_view::npos ||
                        path.find("/chibi/") != std::string_view::npos;
    if (sprite && !decoded->alpha) return bad;
    return ImageSize{decoded->width, decoded->height};
}

}  // namespace companion_package
