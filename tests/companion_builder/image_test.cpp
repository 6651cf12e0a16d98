/*
 * Checks how normalize_image re-encodes artwork and which files it refuses. Small helpers build
 * JPEG input with libjpeg and read back the size, components and segment markers of the result,
 * while WebP input comes from the shared fixtures. Two tests inspect the re-encoded bytes closely;
 * a table then covers combinations of path, real format and transparency, with each refusal
 * expected to be InvalidImage.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The JPEG library's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <webp/decode.h>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "package_fixture.hpp"
#include "source_fixture.hpp"

namespace companion_builder::testing {
namespace {
namespace pkg = companion_package::testing;

struct JpegFacts {
    int width = 0;
    int height = 0;
    int components = 0;
    J_COLOR_SPACE color_space = JCS_UNKNOWN;
};

// Reads the header without decoding pixels. The standard libjpeg error handler ends the process on
// a fatal error, so pass only data already known to be a JPEG.
JpegFacts jpeg_facts(const Bytes& bytes) {
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    // Must be set before the create call, which already reports its own failures through this
    // handler.
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    jpeg_read_header(&info, TRUE);
    JpegFacts facts{static_cast<int>(info.image_width), static_cast<int>(info.image_height),
                    info.num_components, info.jpeg_color_space};
    jpeg_destroy_decompress(&info);
    return facts;
}

// Segment markers between SOI and SOS.
std::vector<std::uint8_t> jpeg_markers(const Bytes& b) {
    std::vector<std::uint8_t> markers;
    std::size_t i = 2;
    // Needs four readable bytes, two for the marker and two for the length, and stops at SOS
    // (0xDA), after which compressed data follows.
    while (i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] != 0xDA) {
        markers.push_back(b[i + 1]);
        // The stored length counts its own two bytes but not the marker's. The segment from
        // with_exif stores 27, so i moves from 2 to 2 + 2 + 27 = 31.
        i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    return markers;
}

Bytes with_exif(const Bytes& jpeg) {
    // The explicit length 6 keeps the two zero bytes, which a plain C string conversion would cut
    // off. The payload is then 6 + 19 = 25 bytes.
    const std::string payload = std::string("Exif\0\0", 6) + "MM-metadata-to-drop";
    // The high length byte is fixed at 0, so the payload may not exceed 253 bytes.
    Bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, 0, static_cast<std::uint8_t>(payload.size() + 2)};
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes grey_jpeg(int width, int height) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and leaves it to the caller, hence
    // the copy and std::free at the end.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    // Picks its defaults from in_color_space, so that field has to be filled in first.
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(width, 90);
    // libjpeg advances next_scanline with each row written; the same flat row serves for the
    // entire image.
    while (info.next_scanline < info.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

TEST(NormalizeImage, ReencodesJpegAsRgbWithoutMetadata) {
    const Bytes input = with_exif(grey_jpeg(40, 30));
    // Proves the input really carries the segment; otherwise its absence from the output would
    // mean nothing.
    ASSERT_EQ(jpeg_markers(input).at(0), 0xE1);
    const auto out = normalize_image("themes/standard/background/background.jpg", input);
    ASSERT_TRUE(out);
    const auto facts = jpeg_facts(*out);
    EXPECT_EQ(facts.width, 40);
    EXPECT_EQ(facts.height, 30);
    EXPECT_EQ(facts.components, 3);
    for (const auto marker : jpeg_markers(*out)) {
        EXPECT_NE(marker, 0xE1) << "EXIF or XMP";
        EXPECT_NE(marker, 0xE2) << "colour profile";
    }
    // The .jpeg spelling is accepted as well and must yield identical bytes.
    EXPECT_EQ(normalize_image("x/background/background.jpeg", input), out);  // deterministic
}

TEST(NormalizeImage, ReencodesWebPAsLossless) {
    const Bytes lossy_free = flat_webp(20, 10, true);
    const auto out = normalize_image("themes/standard/chat/amused.webp", lossy_free);
    ASSERT_TRUE(out);
    // Guards the read of bytes 12 to 15, where a WebP file names its first chunk after the 12-byte
    // RIFF header.
    ASSERT_GT(out->size(), 16u);
    EXPECT_EQ(std::string(out->begin() + 12, out->begin() + 16),
              "VP8L");  // simple lossless, no extended chunks
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(out->data(), out->size(), &features), VP8_STATUS_OK);
    EXPECT_EQ(features.width, 20);
    EXPECT_EQ(features.height, 10);
    EXPECT_TRUE(features.has_alpha);
}

struct ImageCase {
    const char* name;
    std::string path;
    Bytes content;
    bool accepted;
};

class ImageTable : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageTable, AcceptsOrRefusesWithInvalidImage) {
    const auto& c = GetParam();
    const auto out = normalize_image(c.path, c.content);
    if (c.accepted) {
        EXPECT_TRUE(out);
    } else {
        // Ends the test if the image was accepted, so error() is read only from a failed result.
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), CliError::InvalidImage);
    }
}

// Used under .jpg, .webp and .png paths and refused under each, the last even though name and
// content agree.
const Bytes small_png = *orvel::parse_hex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c63000100"
    "00050001"
    "0d0a2db40000000049454e44ae426082");

INSTANTIATE_TEST_SUITE_P(
    Table, ImageTable,
    ::testing::Values(
        ImageCase{"card_without_alpha", "companion/presentation/card.webp", flat_webp(8, 8, false),
                  true},
        ImageCase{"layer_without_alpha", "themes/a/background/foreground.webp",
                  flat_webp(8, 8, false), true},
        ImageCase{"sprite_with_alpha", "themes/a/chibi/sad.webp", flat_webp(8, 8, true), true},
        ImageCase{"lossy_webp", "themes/a/background/middleground.webp",
                  pkg::encode_webp(8, 8, false), true},
        ImageCase{"grey_jpeg", "themes/a/background/background.jpg", grey_jpeg(8, 8), true},
        ImageCase{"sprite_without_alpha", "themes/a/chat/neutral.webp", flat_webp(8, 8, false),
                  false},
        ImageCase{"jpeg_sprite", "themes/a/chat/neutral.jpg", grey_jpeg(8, 8), false},
        ImageCase{"png_named_jpg", "themes/a/background/background.jpg", small_png, false},
        ImageCase{"png_named_webp", "companion/presentation/card.webp", small_png, false},
        ImageCase{"jpeg_named_webp", "companion/presentation/card.webp", grey_jpeg(8, 8), false},
        ImageCase{"webp_named_jpg", "themes/a/background/background.jpg", flat_webp(8, 8, false),
                  false},
        ImageCase{"png_path", "themes/a/background/background.png", small_png, false},
        ImageCase{"empty", "themes/a/background/background.jpg", Bytes{}, false},
        ImageCase{"truncated_webp", "companion/presentation/card.webp",
                  [] {
                      auto b = pkg::encode_webp(64, 64, true);
                      // Keeps the start of the file intact, so a check of the opening signature
                      // alone would not notice the damage.
                      b.resize(b.size() / 2);
                      return b;
                  }(),
                  false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace companion_builder::testing
