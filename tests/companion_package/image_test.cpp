/*
 * Checks how validate_image judges a picture by its package path and bytes, giving back either its
 * size or InvalidImage. The path sets the rules, so a picture that passes at one path is refused
 * at another. Broken inputs are made from freshly encoded ones by cutting them short, overwriting
 * bytes or declaring another size, and several cases sit one step beyond an accepted limit.
 */
#include <gtest/gtest.h>

#include "orvel/companion_package/companion_package.hpp"
#include "package_fixture.hpp"

namespace companion_package {
namespace {

using testing::Bytes;

constexpr std::string_view chat = "themes/standard/chat/amused.webp";
constexpr std::string_view background = "themes/standard/background/background.jpg";

// Rewrites the frame size in a baseline JPEG's SOF0 marker.
Bytes with_declared_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    // Height comes before width, each with its high byte first: 65000 is 0xFDE8, written as 0xFD
    // and then 0xE8. Adding to i rather than subtracting from size() keeps the bound right for
    // very short input, where an unsigned subtraction would wrap.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
    return jpeg;
}

TEST(Image, ReportsSizeOfValidImages) {
    EXPECT_EQ(validate_image(chat, testing::encode_webp(600, 900, true)), (ImageSize{600, 900}));
    EXPECT_EQ(validate_image(background, testing::encode_jpeg(1344, 768)), (ImageSize{1344, 768}));
    EXPECT_EQ(validate_image(card_path, testing::encode_webp(768, 1344, false)),
              (ImageSize{768, 1344}));
    EXPECT_EQ(validate_image("themes/standard/background/foreground.webp",
                             testing::encode_webp(1344, 768, true)),
              (ImageSize{1344, 768}));
}

TEST(Image, RefusesBrokenOrMisfitImages) {
    const Bytes jpeg = testing::encode_jpeg(1344, 768);
    struct Case {
        std::string name;
        std::string path;
        Bytes bytes;
    };
    Bytes truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    Bytes corrupt = jpeg;
    // Overwrites 64 bytes in place from the middle on, so the length stays the same and only the
    // content is damaged. The picture needs at least 127 bytes for the run to fit.
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] = 0xFF;
    Bytes webp_truncated = testing::encode_webp(600, 900, true);
    webp_truncated.resize(webp_truncated.size() - 10);
    // The near misses are one step off: 1343 pixels for 1344, 8193 for 8192, and 20'971'521 bytes,
    // which is 20 * 1024 * 1024 + 1.
    const std::vector<Case> cases = {
        {"truncated_jpeg", std::string(background), truncated},
        {"corrupt_jpeg_data", std::string(background), corrupt},
        {"truncated_webp", std::string(chat), webp_truncated},
        {"empty", std::string(chat), {}},
        {"jpeg_named_webp", std::string(chat), testing::encode_jpeg(64, 64)},
        {"webp_named_jpeg", std::string(background), testing::encode_webp(1344, 768, true)},
        {"background_wrong_size", std::string(background), testing::encode_jpeg(1343, 768)},
        {"webp_background_wrong_size", "themes/standard/background/middleground.webp",
         testing::encode_webp(768, 1344, true)},
        {"card_in_landscape", std::string(card_path), testing::encode_webp(1344, 768, false)},
        {"sprite_without_alpha", std::string(chat), testing::encode_webp(64, 64, false)},
        {"chibi_without_alpha", "themes/standard/chibi/sad.webp",
         testing::encode_webp(768, 768, false)},
        {"width_8193", "themes/standard/chat/sad.webp", testing::encode_webp(8193, 1, true)},
        {"declared_65000_square", std::string(background),
         with_declared_size(testing::encode_jpeg(16, 16), 65000, 65000)},
        {"declared_zero_width", std::string(background),
         with_declared_size(testing::encode_jpeg(16, 16), 0, 16)},
        {"above_20_mib", std::string(background), Bytes(20'971'521, 0)},
    };
    for (const auto& c : cases) {
        auto result = validate_image(c.path, c.bytes);
        // Ends the test here on a wrongly accepted picture, since error() may not be called on a
        // result that holds a size.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), PackageError::InvalidImage) << c.name;
    }
}

TEST(Image, DimensionBoundIsInclusive) {
    EXPECT_EQ(validate_image("themes/standard/chat/sad.webp", testing::encode_webp(8192, 1, true)),
              (ImageSize{8192, 1}));
}

}  // namespace
}  // namespace companion_package
