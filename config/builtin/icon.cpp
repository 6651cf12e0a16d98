/*
 * Computes the default window icon by testing each pixel of a 32 x 32 RGBA buffer against
 * overlapping circles.
 */
#include <cmath>

#include "orvel/config/builtin.hpp"

namespace orvel::config {

// Two opposed crescents, the product's glyph, in the product's violet on a transparent ground.
std::vector<std::uint8_t> default_window_icon() {
    constexpr int kSide = 32;
    std::vector<std::uint8_t> pixels(kSide * kSide * 4, 0);
    const auto inside = [](double x, double y, double cx, double cy, double r) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // Testing pixel centres keeps the shapes mirrored about x = 16.
            const double px = x + 0.5, py = y + 0.5;
            // A disc of radius 11 minus one of radius 9 shifted inwards: on row 15 this leaves
            // columns 2 to 7.
            const bool left = inside(px, py, 13, 16, 11) && !inside(px, py, 17, 16, 9);
            const bool right = inside(px, py, 19, 16, 11) && !inside(px, py, 15, 16, 9);
            if (!left && !right) continue;
            auto* p = &pixels[static_cast<std::size_t>((y * kSide + x) * 4)];
            p[0] = 0x6d;
            p[1] = 0x4a;
            p[2] = 0xe0;
            p[3] = 0xff;
        }
    }
    return pixels;
}

}  // namespace orvel::config
