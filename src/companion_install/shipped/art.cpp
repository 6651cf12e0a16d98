// Draws the images of the two companions that ship with the application: a card, a background
// and, for each of the 42 expressions, a chat portrait and a full-figure avatar. Everything is
// drawn from shapes here, so the art is ours and the build needs no image files.
//
//   orvel-companion-art <dorune|borvanis> <source directory>
//   orvel-companion-art --public-key   (reads ORVEL_COMPANION_SIGNING_KEY_HEX, prints the public
//   key)
#include <cstddef>
#include <cstdio>
// The JPEG library's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/common/hex.hpp"
#include "orvel/companion_builder/companion_builder.hpp"
#include "orvel/companion_package/companion_package.hpp"

namespace {

namespace fs = std::filesystem;

// Colour with straight, not premultiplied, parts that run from 0 to 1; Canvas::blend does the
// multiplying by alpha. The default is opaque black.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};
// Splits a 0xRRGGBB number into its three bytes. rgb(0xf06a7a, 0.45f) gives r = 240/255 = 0.94, g
// = 106/255 = 0.42, b = 122/255 = 0.48 and a = 0.45.
constexpr Rgba rgb(int hex, float a = 1.f) {
    return {((hex >> 16) & 0xff) / 255.f, ((hex >> 8) & 0xff) / 255.f, (hex & 0xff) / 255.f, a};
}
// Moves each part, alpha included, in a straight line from x at t = 0 to y at t = 1. t is not
// clamped, so a caller that leaves that range gets parts beyond both colours.
Rgba mix(Rgba x, Rgba y, float t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
            x.a + (y.a - x.a) * t};
}

// Serves for face-space points as well as for the pixel positions that Canvas::map makes from
// them, so check which of the two a function expects before passing one on.
struct P {
    float x = 0, y = 0;
};

// Premultiplied RGBA floats; shapes are anti-aliased from their signed distance.
class Canvas {
public:
    // Zeros in all four floats make a canvas that is fully transparent. The width is widened
    // before the product, so the count is worked out in size_t and not in int.
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h * 4, 0.f) {}
    int width() const { return w_; }
    int height() const { return h_; }

    // Face space: (0, 0) is the face centre, the face radius is 1.
    void set_transform(float cx, float cy, float scale, float tilt = 0.f) {
        // The sine and cosine are kept because each mapped point and each ellipse pixel needs
        // them. The transform applies to shapes drawn afterwards; pixels already on the canvas
        // stay. As y grows downwards, a positive tilt turns the face clockwise on screen.
        cx_ = cx, cy_ = cy, s_ = scale, cos_ = std::cos(tilt), sin_ = std::sin(tilt);
    }
    // Turns about the face centre first, then scales, then shifts; shifting earlier would swing
    // the face around the canvas corner. With centre (384, 300), scale 200 and no tilt, (0, 2.2)
    // lands on pixel position (384, 740).
    P map(P p) const {
        return {cx_ + s_ * (p.x * cos_ - p.y * sin_), cy_ + s_ * (p.x * sin_ + p.y * cos_)};
    }
    float scale() const { return s_; }

    // The one loop behind every shape. The box and the values from distance are in pixels, with
    // distance negative inside the shape. The box must enclose the shape, since pixels beyond it
    // are never tested; it is widened by two pixels for the soft edge and cut to the canvas, so a
    // shape that lies wholly outside draws nothing.
    template <class Distance>
    void fill(float x0, float y0, float x1, float y1, Rgba c, Distance distance) {
        const int ix0 = std::max(0, static_cast<int>(std::floor(x0)) - 2);
        const int iy0 = std::max(0, static_cast<int>(std::floor(y0)) - 2);
        const int ix1 = std::min(w_ - 1, static_cast<int>(std::ceil(x1)) + 2);
        const int iy1 = std::min(h_ - 1, static_cast<int>(std::ceil(y1)) + 2);
        for (int y = iy0; y <= iy1; ++y)
            for (int x = ix0; x <= ix1; ++x) {
                // Measured at the pixel's centre, hence the half.
                const float d = distance(x + 0.5f, y + 0.5f);
                // Turns distance into a one-pixel soft edge: -0.5 or less is fully covered, 0 is
                // half covered, 0.5 or more is untouched. A distance of 0.2 gives a coverage of
                // 0.3.
                const float coverage = std::clamp(0.5f - d, 0.f, 1.f);
                if (coverage <= 0.f) continue;
                blend(x, y, c, coverage);
            }
    }

    // The radii are in face units and must both be above zero, because the distance divides by
    // them.
    void ellipse(P centre, float rx, float ry, Rgba c) {
        const P m = map(centre);
        const float sx = rx * s_, sy = ry * s_;
        // The larger radius is used in both directions so that the box still holds the ellipse at
        // any tilt.
        const float reach = std::max(sx, sy);
        fill(m.x - reach, m.y - reach, m.x + reach, m.y + reach, c, [&](float x, float y) {
            // Undo the rotation so the ellipse turns with the face.
            const float dx = x - m.x, dy = y - m.y;
            const float u = dx * cos_ + dy * sin_, v = -dx * sin_ + dy * cos_;
            // k is 1 on the outline, less inside and more outside. Times the smaller radius it
            // becomes a distance in pixels: exact for a circle (radius 10, point at 10.2: k =
            // 1.02, distance 0.2), and an approximation for other ellipses, whose edge is softer
            // at the ends of the long axis.
            const float k = std::sqrt((u * u) / (sx * sx) + (v * v) / (sy * sy));
            return (k - 1.f) * std::min(sx, sy);
        });
    }

    // Draws a line with round ends as the set of points within half the width of the stretch from
    // a to b. The width is in face units too, so strokes grow with the face.
    void segment(P a, P b, float width, Rgba c) {
        const P p = map(a), q = map(b);
        const float r = width * s_ * 0.5f;
        fill(std::min(p.x, q.x) - r, std::min(p.y, q.y) - r, std::max(p.x, q.x) + r,
             std::max(p.y, q.y) + r, c, [&](float x, float y) {
                 const float vx = q.x - p.x, vy = q.y - p.y;
                 const float len2 = vx * vx + vy * vy;
                 // t is the place along the line nearest to the pixel, 0 at p and 1 at q. When
                 // both ends coincide the division is skipped and the result is a round dot.
                 float t = len2 > 0 ? ((x - p.x) * vx + (y - p.y) * vy) / len2 : 0.f;
                 // Holding t between the ends is what rounds them; without it the line would run
                 // on for ever in both directions.
                 t = std::clamp(t, 0.f, 1.f);
                 const float dx = x - (p.x + t * vx), dy = y - (p.y + t * vy);
                 return std::sqrt(dx * dx + dy * dy) - r;
             });
    }

    // A quadratic curve drawn as a chain of round-capped segments (opaque colours only).
    void curve(P a, P control, P b, float width, Rgba c, int steps = 18) {
        P last = a;
        for (int i = 1; i <= steps; ++i) {
            const float t = static_cast<float>(i) / steps;
            const float u = 1 - t;
            // Quadratic Bezier point. The curve passes only halfway towards its control point:
            // with both ends at y = 0.40 and the control at y = 0.60, the middle lies at 0.25 *
            // 0.40 + 0.5 * 0.60 + 0.25 * 0.40 = 0.50. Keep this in mind when moving a control
            // point.
            const P next{u * u * a.x + 2 * u * t * control.x + t * t * b.x,
                         u * u * a.y + 2 * u * t * control.y + t * t * b.y};
            // Neighbouring segments overlap where their round ends meet, and blending happens once
            // per segment, so a translucent colour is laid on twice at the joints.
            segment(last, next, width, c);
            last = next;
        }
    }

    // The last point is joined to the first, and the outline may be concave. An empty list draws
    // nothing: the starting bounds stay inside out, so fill has no pixel to visit.
    void polygon(const std::vector<P>& points, Rgba c) {
        std::vector<P> m;
        float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (const P& p : points) {
            m.push_back(map(p));
            x0 = std::min(x0, m.back().x), x1 = std::max(x1, m.back().x);
            y0 = std::min(y0, m.back().y), y1 = std::max(y1, m.back().y);
        }
        fill(x0, y0, x1, y1, c, [&](float x, float y) {
            bool inside = false;
            float best = 1e9f;
            // j trails i by one and starts at the last point, which makes the closing edge the
            // first one tested.
            for (std::size_t i = 0, j = m.size() - 1; i < m.size(); j = i++) {
                const P a = m[j], b = m[i];
                // Even-odd test: each edge that crosses the pixel's row to the right of it flips
                // the answer. Comparing with > on both ends counts a corner shared by two edges
                // once when the outline passes through it, and it also rules out level edges, so
                // the division never has a zero below it.
                if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x)
                    inside = !inside;
                const float vx = b.x - a.x, vy = b.y - a.y;
                const float len2 = vx * vx + vy * vy;
                float t = len2 > 0 ? ((x - a.x) * vx + (y - a.y) * vy) / len2 : 0.f;
                t = std::clamp(t, 0.f, 1.f);
                const float dx = x - (a.x + t * vx), dy = y - (a.y + t * vy);
                // The nearest edge gives the size of the distance, and the crossing count then
                // gives its sign.
                best = std::min(best, std::sqrt(dx * dx + dy * dy));
            }
            return inside ? -best : best;
        });
    }

    // Works on pixel rows and ignores the transform. Dividing by h_ - 1 makes the first row
    // exactly top and the last exactly bottom, and so needs a height of at least two.
    void gradient(Rgba top, Rgba bottom) {
        for (int y = 0; y < h_; ++y) {
            const Rgba c = mix(top, bottom, static_cast<float>(y) / (h_ - 1));
            for (int x = 0; x < w_; ++x) blend(x, y, c, 1.f);
        }
    }

    // Gives bytes with straight alpha, four per pixel, row by row from the top. This is the layout
    // that the WebP encoder takes and that card relies on when it lays one picture over another.
    std::vector<std::uint8_t> rgba8() const {
        std::vector<std::uint8_t> out(px_.size());
        for (std::size_t i = 0; i < px_.size(); i += 4) {
            const float a = px_[i + 3];
            for (int k = 0; k < 3; ++k) {
                // Undoes the premultiplying, with a guard for untouched pixels, whose alpha is
                // zero. A red of 0.94 drawn at alpha 0.45 is stored as 0.42 and comes back as
                // 0.94; without the division, soft edges would turn out dark.
                const float v = a > 0 ? px_[i + k] / a : 0.f;
                out[i + k] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255));
            }
            out[i + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.f, 1.f) * 255));
        }
        return out;
    }

private:
    // Lays the colour over what is already there, so the order of the drawing calls decides what
    // is in front. There is no bounds check: x and y must lie on the canvas, which fill ensures by
    // clipping and gradient by its loops.
    void blend(int x, int y, Rgba c, float coverage) {
        float* d = &px_[(static_cast<std::size_t>(y) * w_ + x) * 4];
        const float a = c.a * coverage;
        d[0] = c.r * a + d[0] * (1 - a);
        d[1] = c.g * a + d[1] * (1 - a);
        d[2] = c.b * a + d[2] * (1 - a);
        // Opaque ground stays opaque: at a = 0.6 the sum is 0.6 + 1 * 0.4 = 1.
        d[3] = a + d[3] * (1 - a);
    }

    int w_, h_;
    std::vector<float> px_;
    // The starting values change nothing: one unit is one pixel and the origin is the top left
    // corner.
    float cx_ = 0, cy_ = 0, s_ = 1, cos_ = 1, sin_ = 0;
};

// ---- The two companions -----------------------------------------------------------------------

struct Look {
    // The companions below fill these by position, so a colour added or moved here must be added
    // or moved there as well. Some serve twice: hair also colours the brows and the beard, outfit
    // the sleep letters, outfit_trim the question mark, and glow both the sparkles and the discs
    // in the sky.
    Rgba skin, skin_shade, hair, hair_light, eyes, outfit, outfit_trim, sky_top, sky_bottom, glow;
    // When false, draw_head gives the companion short spiked hair instead.
    bool long_hair = false;
    bool beard = false;
};

const Look dorune{rgb(0xf2d3b8), rgb(0xdcae8e), rgb(0x1f5f63), rgb(0x3f8f8c),
                  rgb(0xc88a2a), rgb(0x5b4a8a), rgb(0xe7c76a), rgb(0x14233f),
                  rgb(0x3c6d77), rgb(0xf3c97a), true,          false};
const Look borvanis{rgb(0xc58c63), rgb(0xa36d4a), rgb(0xb5522a), rgb(0xd97c43),
                    rgb(0x3f7a4a), rgb(0x2e4a3a), rgb(0xc9b27c), rgb(0x3a1d36),
                    rgb(0xb0603e), rgb(0xffd9a0), false,         true};

const Rgba ink = rgb(0x2a1c1c);
const Rgba white = rgb(0xffffff);
// Translucent, so that the skin tone shows through on either companion.
const Rgba blush = rgb(0xf06a7a, 0.45f);
const Rgba tear = rgb(0x6ec3ff, 0.9f);
const Rgba heart = rgb(0xe8335a);

// ---- Expressions ------------------------------------------------------------------------------

enum class Eyes { Open, Wide, Happy, Shut, Half, Heart, Squint, Wink, Spiral, Small };
enum class Mouth { Smile, Grin, Frown, Flat, O, Wavy, Teeth, Pout, Smirk, Tongue, Yawn };
// One bit each, so that a row can combine them, as in Blush | Sweat. The enum is unscoped, which
// lets the result go straight into the unsigned extras field. Wave and Chin are drawn by
// draw_hands and the others by draw_extras; a new bit needs a branch in one of them to show at
// all.
enum Extra : unsigned {
    None = 0,
    Blush = 1u << 0,
    Tear = 1u << 1,
    Sweat = 1u << 2,
    Sleep = 1u << 3,
    FloatHeart = 1u << 4,
    Vein = 1u << 5,
    Sparkle = 1u << 6,
    Question = 1u << 7,
    Exclaim = 1u << 8,
    Wave = 1u << 9,
    Gloom = 1u << 10,
    Queasy = 1u << 11,
    Steam = 1u << 12,
    Bubble = 1u << 13,
    Streams = 1u << 14,
    Chin = 1u << 15,
};

// The rows of faces fill this by position. Lengths are in face units, where the face radius is 1,
// so one row serves each picture size.
struct Expression {
    Eyes eyes;
    float brow_angle;  // > 0: inner ends down (cross); < 0: inner ends up (worried)
    float brow_lift;   // raises both brows
    float brow_skew;   // raises the right brow only
    Mouth mouth;
    // A factor on the mouth's measures, with 1 as the plain size. Some offsets and line widths in
    // draw_mouth are fixed and do not follow it.
    float mouth_size;
    unsigned extras;
    float tilt;  // head tilt in radians
    // Moves both pupils the same way, with positive y downwards. The eyes drawn as bare lines,
    // hearts or spirals have no pupil and ignore it.
    P look;      // pupil offset
};

// One row per expression, in the package's order; no two rows draw the same face.
const std::array<Expression, 42> faces = {{
    {Eyes::Happy, 0.f, 0.05f, 0.f, Mouth::Smile, 0.9f, None, 0.f, {}},              // amused
    {Eyes::Open, 0.6f, 0.f, 0.f, Mouth::Frown, 1.f, Vein, 0.f, {}},                 // angry
    {Eyes::Half, 0.3f, 0.f, 0.f, Mouth::Flat, 0.8f, None, 0.f, {0.06f, 0.f}},       // annoyed
    {Eyes::Wide, -0.1f, 0.14f, 0.f, Mouth::O, 1.3f, Sparkle, 0.f, {}},              // amazed
    {Eyes::Open, -0.5f, 0.f, 0.f, Mouth::Smile, 0.5f, Sweat, 0.12f, {0.f, 0.03f}},  // apologetic
    {Eyes::Happy, -0.3f, 0.f, 0.f, Mouth::Smile, 0.7f, Blush, -0.12f, {}},          // comforting
    {Eyes::Open, -0.5f, 0.02f, 0.f, Mouth::Frown, 0.6f, None, 0.f, {}},             // concerned
    {Eyes::Open, 0.f, 0.f, 0.12f, Mouth::Wavy, 0.8f, Question, 0.1f, {}},           // confused
    {Eyes::Shut, -0.7f, 0.f, 0.f, Mouth::Frown, 1.2f, Streams, 0.f, {}},            // crying
    {Eyes::Wide, 0.f, 0.f, 0.1f, Mouth::O, 0.5f, None, 0.14f, {0.05f, -0.04f}},     // curious
    {Eyes::Half, 0.f, 0.f, 0.f, Mouth::Flat, 1.f, None, 0.f, {}},                   // deadpan
    {Eyes::Shut, -0.8f, 0.f, 0.f, Mouth::Frown, 1.4f, Gloom, 0.f, {}},              // despair
    {Eyes::Open, 0.45f, 0.f, 0.f, Mouth::Flat, 0.6f, Sparkle, 0.f, {}},             // determined
    {Eyes::Squint, -0.2f, 0.f, 0.f, Mouth::Wavy, 0.6f, Blush | Sweat, 0.f, {}},     // embarrassed
    {Eyes::Wink, 0.f, 0.05f, 0.f, Mouth::Smile, 0.8f, FloatHeart, -0.1f, {}},       // flirty
    {Eyes::Wide, -0.3f, 0.05f, 0.f, Mouth::Wavy, 0.9f, Blush | Sweat, 0.f, {}},     // flustered
    {Eyes::Happy, -0.2f, 0.f, 0.f, Mouth::Smile, 0.8f, Sparkle | Blush, 0.f, {}},   // grateful
    {Eyes::Open, 0.f, 0.08f, 0.f, Mouth::Grin, 0.9f, Wave, 0.f, {}},                // greeting
    {Eyes::Small, -0.7f, 0.12f, 0.f, Mouth::O, 1.6f, Gloom | Sweat, 0.f, {}},       // horror
    {Eyes::Happy, 0.f, 0.1f, 0.f, Mouth::Grin, 1.2f, Sparkle, 0.f, {}},             // joyful
    {Eyes::Squint, 0.f, 0.08f, 0.f, Mouth::Grin, 1.4f, Tear, 0.08f, {}},            // laughing
    {Eyes::Heart, 0.f, 0.06f, 0.f, Mouth::Smile, 1.f, Blush, 0.f, {}},              // love
    {Eyes::Happy, -0.1f, 0.f, 0.f, Mouth::Smile, 0.6f, FloatHeart | Blush, 0.1f, {}},  // loving
    {Eyes::Spiral, -0.3f, 0.f, 0.f, Mouth::Wavy, 1.1f, Queasy | Sweat, 0.f, {}},       // nauseous
    {Eyes::Small, -0.4f, 0.f, 0.f, Mouth::Teeth, 0.8f, Sweat, 0.f, {}},                // nervous
    {Eyes::Open, 0.f, 0.f, 0.f, Mouth::Flat, 0.5f, None, 0.f, {}},                     // neutral
    {Eyes::Open, 0.2f, 0.f, 0.f, Mouth::Pout, 1.f, Blush, -0.08f, {-0.05f, 0.f}},      // pouty
    {Eyes::Happy, 0.f, 0.12f, 0.f, Mouth::Smirk, 1.f, Sparkle, -0.06f, {}},            // proud
    {Eyes::Open, 0.9f, 0.f, 0.f, Mouth::Teeth, 1.3f, Vein | Steam, 0.f, {}},           // rage
    {Eyes::Happy, -0.2f, 0.f, 0.f, Mouth::Smile, 0.5f, Sweat, 0.f, {0.f, 0.f}},        // relieved
    {Eyes::Open, -0.5f, 0.f, 0.f, Mouth::Frown, 0.8f, Tear, 0.f, {0.f, 0.04f}},        // sad
    {Eyes::Small, -0.6f, 0.08f, 0.f, Mouth::Wavy, 1.2f, Sweat | Exclaim, 0.f, {}},     // scared
    {Eyes::Half, 0.f, 0.f, 0.16f, Mouth::Smirk, 0.6f, None, 0.f, {0.04f, 0.f}},        // sceptical
    {Eyes::Open, -0.2f, 0.f, 0.f, Mouth::Smile, 0.4f, Blush, 0.1f, {-0.03f, 0.06f}},   // shy
    {Eyes::Shut, 0.f, 0.f, 0.f, Mouth::O, 0.4f, Sleep, 0.12f, {}},                     // sleeping
    {Eyes::Half, -0.1f, 0.f, 0.f, Mouth::Yawn, 1.f, Tear, 0.f, {}},                    // sleepy
    {Eyes::Half, 0.3f, 0.f, -0.1f, Mouth::Smirk, 0.9f, None, 0.f, {-0.07f, 0.f}},      // sly
    {Eyes::Half, -0.1f, 0.1f, 0.f, Mouth::Smirk, 1.2f, Blush, -0.1f, {}},              // smug
    {Eyes::Open, -0.15f, 0.02f, 0.f, Mouth::Smile, 0.45f, None, -0.05f, {}},           // soft
    {Eyes::Wide, 0.f, 0.16f, 0.f, Mouth::O, 1.f, Exclaim, 0.f, {}},                    // surprised
    {Eyes::Wink, 0.1f, 0.f, 0.f, Mouth::Tongue, 1.f, None, 0.08f, {}},                 // teasing
    {Eyes::Open,
     0.f,
     0.f,
     0.14f,
     Mouth::Flat,
     0.45f,
     Bubble | Chin,
     0.f,
     {-0.05f, -0.06f}},  // thinking
}};

// ---- Drawing ----------------------------------------------------------------------------------

void draw_eye(Canvas& c, const Look& look, float side, const Expression& e, bool wink_side) {
    // side is -1 for the eye on the left of the picture and 1 for the one on the right.
    const P at{side * 0.36f, -0.05f};
    const float lw = 0.05f;
    Eyes kind = e.eyes;
    // The order of these two tests matters. First the eye that does not wink becomes an open one;
    // whatever is still Wink then becomes the closed arc. The other way round, both eyes would
    // close.
    if (kind == Eyes::Wink && !wink_side) kind = Eyes::Open;
    if (kind == Eyes::Wink) kind = Eyes::Happy;
    switch (kind) {
        case Eyes::Happy:
            // The control point lies above the ends, so the arc bends upwards; Shut below puts it
            // under them for a lowered lid.
            c.curve({at.x - 0.14f, at.y + 0.04f}, {at.x, at.y - 0.14f},
                    {at.x + 0.14f, at.y + 0.04f}, lw, ink);
            return;
        case Eyes::Shut:
            c.curve({at.x - 0.14f, at.y}, {at.x, at.y + 0.1f}, {at.x + 0.14f, at.y}, lw, ink);
            return;
        case Eyes::Squint:
            // Multiplying by side mirrors the shape, so that the tip of each wedge points away
            // from the nose.
            c.segment({at.x - side * 0.13f, at.y - 0.08f}, {at.x + side * 0.1f, at.y}, lw, ink);
            c.segment({at.x + side * 0.1f, at.y}, {at.x - side * 0.13f, at.y + 0.08f}, lw, ink);
            return;
        case Eyes::Heart:
            c.ellipse({at.x - 0.055f, at.y - 0.03f}, 0.07f, 0.07f, heart);
            c.ellipse({at.x + 0.055f, at.y - 0.03f}, 0.07f, 0.07f, heart);
            c.polygon({{at.x - 0.12f, at.y}, {at.x + 0.12f, at.y}, {at.x, at.y + 0.13f}}, heart);
            return;
        case Eyes::Spiral: {
            P last = at;
            // Forty short steps of 0.32 radians make 12.8 radians, about two turns, while the
            // radius grows evenly to 0.16.
            for (int i = 1; i <= 40; ++i) {
                const float t = i * 0.32f, r = 0.004f * i;
                const P next{at.x + r * std::cos(t), at.y + r * std::sin(t)};
                c.segment(last, next, 0.03f, ink);
                last = next;
            }
            return;
        }
        // Open, Wide, Half and Small share the eyeball drawn below and differ just in their
        // measures.
        default:
            break;
    }
    // Small keeps the full white of an open eye; it is the tiny iris chosen below that makes it
    // look frightened.
    const float ry = kind == Eyes::Wide ? 0.16f : kind == Eyes::Half ? 0.07f : 0.12f;
    const float rx = kind == Eyes::Wide ? 0.13f : 0.11f;
    c.ellipse(at, rx, ry, white);
    const float iris = kind == Eyes::Small ? 0.035f : kind == Eyes::Wide ? 0.08f : 0.07f;
    const P pupil{at.x + e.look.x, at.y + e.look.y + (kind == Eyes::Half ? 0.02f : 0.f)};
    // The iris may not be taller than the white around it. Half reaches that limit exactly, with
    // 0.07 for both.
    c.ellipse(pupil, iris, std::min(iris, ry), look.eyes);
    c.ellipse(pupil, iris * 0.5f, std::min(iris, ry) * 0.5f, ink);
    // The glint sits up and to the left in both eyes, not mirrored, as if from one light.
    c.ellipse({pupil.x - iris * 0.35f, pupil.y - iris * 0.4f}, iris * 0.25f, iris * 0.25f, white);
    if (kind == Eyes::Half) {  // a heavy lid over the upper half
        // The lid is skin painted over the finished eye, so it has to come after the iris and the
        // glint. It overlaps the white by a small margin on the outside, so that no pale rim is
        // left at its edge.
        c.polygon({{at.x - rx - 0.02f, at.y - ry - 0.04f},
                   {at.x + rx + 0.02f, at.y - ry - 0.04f},
                   {at.x + rx + 0.02f, at.y - 0.005f},
                   {at.x - rx - 0.02f, at.y - 0.005f}},
                  look.skin);
        c.segment({at.x - rx, at.y}, {at.x + rx, at.y}, lw, ink);
    } else {
        // Upper lash line. For an open eye, ry = 0.12, so the ends are 0.024 above the centre and
        // the control point 0.18 above it, which puts the top of the curve 0.102 above, just
        // inside the white's edge.
        c.curve({at.x - rx, at.y - ry * 0.2f}, {at.x, at.y - ry * 1.5f},
                {at.x + rx, at.y - ry * 0.2f}, 0.035f, ink);
    }
}

void draw_brows(Canvas& c, const Look& look, const Expression& e) {
    for (float side : {-1.f, 1.f}) {
        // The skew goes to the right brow alone: with a lift of 0 and a skew of 0.12 the left brow
        // stays at y = -0.3 and the right one rises to -0.42.
        const float lift = e.brow_lift + (side > 0 ? e.brow_skew : 0.f);
        const float y = -0.3f - lift;
        const float inner = side * 0.16f, outer = side * 0.5f;
        // The inner end moves twice as far as the outer one, and the opposite way. A brow_angle of
        // 0.6 puts the inner end at -0.3 + 0.072 = -0.228 and the outer one at -0.3 - 0.036 =
        // -0.336, and the lower inner end reads as a cross face.
        c.segment({inner, y + e.brow_angle * 0.12f}, {outer, y - e.brow_angle * 0.06f}, 0.07f,
                  look.hair);
    }
}

void draw_mouth(Canvas& c, const Expression& e) {
    const float s = e.mouth_size;
    const P m{0.f, 0.42f};
    const float lw = 0.045f;
    const Rgba inside = rgb(0x7a2430);
    switch (e.mouth) {
        case Mouth::Smile:
            c.curve({m.x - 0.2f * s, m.y - 0.02f}, {m.x, m.y + 0.18f * s},
                    {m.x + 0.2f * s, m.y - 0.02f}, lw, ink);
            break;
        case Mouth::Grin:
            // Painted from back to front: the dark opening, the strip of teeth along its upper
            // edge, then the tongue low in the middle.
            c.polygon({{m.x - 0.24f * s, m.y - 0.04f},
                       {m.x + 0.24f * s, m.y - 0.04f},
                       {m.x + 0.12f * s, m.y + 0.14f * s},
                       {m.x - 0.12f * s, m.y + 0.14f * s}},
                      inside);
            c.polygon({{m.x - 0.2f * s, m.y - 0.03f},
                       {m.x + 0.2f * s, m.y - 0.03f},
                       {m.x + 0.17f * s, m.y + 0.02f},
                       {m.x - 0.17f * s, m.y + 0.02f}},
                      white);
            c.ellipse({m.x, m.y + 0.1f * s}, 0.08f * s, 0.035f * s, rgb(0xe8707a));
            break;
        case Mouth::Frown:
            // A smile turned over: the ends are low and the control point is above them.
            c.curve({m.x - 0.18f * s, m.y + 0.06f}, {m.x, m.y - 0.1f * s},
                    {m.x + 0.18f * s, m.y + 0.06f}, lw, ink);
            break;
        case Mouth::Flat:
            c.segment({m.x - 0.14f * s, m.y}, {m.x + 0.14f * s, m.y}, lw, ink);
            break;
        case Mouth::O:
            c.ellipse(m, 0.08f * s, 0.1f * s, ink);
            c.ellipse({m.x, m.y + 0.01f}, 0.055f * s, 0.07f * s, inside);
            break;
        case Mouth::Yawn:
            c.ellipse({m.x, m.y + 0.02f}, 0.13f * s, 0.09f * s, ink);
            c.ellipse({m.x, m.y + 0.03f}, 0.1f * s, 0.06f * s, inside);
            break;
        case Mouth::Wavy: {
            P last{m.x - 0.2f * s, m.y};
            for (int i = 1; i <= 24; ++i) {
                const float t = static_cast<float>(i) / 24;
                // 12.57 is close to four pi, so the line makes two full waves. The size stretches
                // it sideways, while the waves keep their height of 0.04.
                const P next{m.x - 0.2f * s + 0.4f * s * t, m.y + 0.04f * std::sin(t * 12.57f)};
                c.segment(last, next, lw, ink);
                last = next;
            }
            break;
        }
        case Mouth::Teeth:
            c.polygon({{m.x - 0.2f * s, m.y - 0.06f},
                       {m.x + 0.2f * s, m.y - 0.06f},
                       {m.x + 0.2f * s, m.y + 0.06f},
                       {m.x - 0.2f * s, m.y + 0.06f}},
                      ink);
            // Slightly smaller than the dark box under it, which leaves a thin outline all round.
            c.polygon({{m.x - 0.18f * s, m.y - 0.045f},
                       {m.x + 0.18f * s, m.y - 0.045f},
                       {m.x + 0.18f * s, m.y + 0.045f},
                       {m.x - 0.18f * s, m.y + 0.045f}},
                      white);
            c.segment({m.x - 0.18f * s, m.y}, {m.x + 0.18f * s, m.y}, 0.015f, ink);
            // Five uprights, from -0.14 to 0.14 times the size, all within the white box's half
            // width of 0.18.
            for (int i = -2; i <= 2; ++i)
                c.segment({m.x + i * 0.07f * s, m.y - 0.045f}, {m.x + i * 0.07f * s, m.y + 0.045f},
                          0.012f, ink);
            break;
        case Mouth::Pout:
            c.ellipse({m.x + 0.05f, m.y}, 0.06f * s, 0.045f * s, rgb(0xc4505e));
            c.curve({m.x - 0.02f, m.y - 0.02f}, {m.x + 0.05f, m.y - 0.06f},
                    {m.x + 0.12f, m.y - 0.02f}, 0.03f, ink);
            break;
        case Mouth::Smirk:
            // The right end is 0.1 higher than the left one, which gives the lopsided smile.
            c.curve({m.x - 0.16f * s, m.y + 0.02f}, {m.x + 0.05f, m.y + 0.05f},
                    {m.x + 0.2f * s, m.y - 0.08f}, lw, ink);
            break;
        case Mouth::Tongue:
            c.curve({m.x - 0.18f * s, m.y - 0.02f}, {m.x, m.y + 0.12f * s},
                    {m.x + 0.18f * s, m.y - 0.02f}, lw, ink);
            // Drawn after the lip line so that the tongue hangs over it.
            c.ellipse({m.x + 0.05f, m.y + 0.08f}, 0.06f, 0.07f, rgb(0xe86a7c));
            break;
    }
}

// r is half the heart's width. Each lobe reaches 0.45r + 0.55r = r from the middle, where the
// triangle's upper corners wait to meet it. With r = 0.16 the heart is 0.32 wide and its point
// lies 0.192 below at.
void draw_heart(Canvas& c, P at, float r) {
    c.ellipse({at.x - r * 0.45f, at.y}, r * 0.55f, r * 0.55f, heart);
    c.ellipse({at.x + r * 0.45f, at.y}, r * 0.55f, r * 0.55f, heart);
    c.polygon({{at.x - r, at.y + r * 0.15f}, {at.x + r, at.y + r * 0.15f}, {at.x, at.y + r * 1.2f}},
              heart);
}

void draw_extras(Canvas& c, const Look& look, const Expression& e) {
    // The bits are tested one by one, not as alternatives, so any mix can be drawn; where two
    // overlap, the later branch is on top. All positions are in face space and turn with the head.
    const unsigned x = e.extras;
    if (x & Blush) {
        c.ellipse({-0.5f, 0.2f}, 0.15f, 0.08f, blush);
        c.ellipse({0.5f, 0.2f}, 0.15f, 0.08f, blush);
    }
    if (x & Queasy) c.ellipse({0.f, 0.28f}, 0.7f, 0.22f, rgb(0x7ecb6a, 0.35f));
    if (x & Tear) c.ellipse({0.46f, 0.14f}, 0.045f, 0.075f, tear);
    if (x & Streams) {
        for (float side : {-1.f, 1.f})
            c.polygon({{side * 0.28f, 0.02f},
                       {side * 0.44f, 0.02f},
                       {side * 0.42f, 0.9f},
                       {side * 0.3f, 0.9f}},
                      tear);
    }
    if (x & Sweat) {
        c.ellipse({0.78f, -0.45f}, 0.06f, 0.09f, tear);
        c.polygon({{0.74f, -0.48f}, {0.82f, -0.48f}, {0.78f, -0.62f}}, tear);
    }
    if (x & Sleep) {
        // Three letters Z that grow and drift up to the right: 0.10 wide at (0.85, -0.7), 0.15 at
        // (1.05, -0.98) and 0.20 at (1.25, -1.26).
        for (int i = 0; i < 3; ++i) {
            const float s = 0.1f + 0.05f * i;
            const P o{0.85f + 0.2f * i, -0.7f - 0.28f * i};
            c.segment({o.x, o.y}, {o.x + s, o.y}, 0.035f, look.outfit);
            c.segment({o.x + s, o.y}, {o.x, o.y + s}, 0.035f, look.outfit);
            c.segment({o.x, o.y + s}, {o.x + s, o.y + s}, 0.035f, look.outfit);
        }
    }
    if (x & FloatHeart) draw_heart(c, {0.95f, -0.85f}, 0.16f);
    if (x & Vein) {
        const Rgba red = rgb(0xd8283c);
        // Two arcs that bulge towards each other around y = -0.8, for the swollen vein of comic
        // drawings.
        c.curve({0.5f, -0.9f}, {0.6f, -0.8f}, {0.7f, -0.9f}, 0.05f, red);
        c.curve({0.5f, -0.7f}, {0.6f, -0.8f}, {0.7f, -0.7f}, 0.05f, red);
    }
    if (x & Sparkle) {
        for (const P at : {P{-0.95f, -0.8f}, P{1.0f, -0.55f}}) {
            // Each star is two slim diamonds, one upright and one level, laid across each other.
            c.polygon({{at.x, at.y - 0.16f},
                       {at.x + 0.04f, at.y},
                       {at.x, at.y + 0.16f},
                       {at.x - 0.04f, at.y}},
                      look.glow);
            c.polygon({{at.x - 0.16f, at.y},
                       {at.x, at.y + 0.04f},
                       {at.x + 0.16f, at.y},
                       {at.x, at.y - 0.04f}},
                      look.glow);
        }
    }
    if (x & Question) {
        const Rgba q = look.outfit_trim;
        // Each stroke begins where the one before it ended, so the hook of the question mark has
        // no gaps.
        c.curve({0.8f, -0.95f}, {1.05f, -1.25f}, {1.1f, -0.9f}, 0.07f, q);
        c.curve({1.1f, -0.9f}, {1.1f, -0.75f}, {0.95f, -0.7f}, 0.07f, q);
        c.segment({0.95f, -0.7f}, {0.95f, -0.6f}, 0.07f, q);
        c.ellipse({0.95f, -0.46f}, 0.05f, 0.05f, q);
    }
    if (x & Exclaim) {
        const Rgba q = rgb(0xf04a3a);
        c.segment({1.0f, -1.15f}, {0.98f, -0.72f}, 0.09f, q);
        c.ellipse({0.97f, -0.56f}, 0.055f, 0.055f, q);
    }
    if (x & Gloom) {
        for (int i = 0; i < 5; ++i)
            c.segment({-0.3f + 0.15f * i, -0.85f}, {-0.3f + 0.15f * i, -0.55f}, 0.03f,
                      rgb(0x3a3f6a, 0.7f));
    }
    if (x & Steam) {
        for (float side : {-1.f, 1.f})
            c.curve({side * 0.9f, -0.9f}, {side * 1.2f, -1.1f}, {side * 0.95f, -1.3f}, 0.08f,
                    rgb(0xf0f0f0, 0.9f));
    }
    if (x & Bubble) {
        c.ellipse({0.75f, -0.95f}, 0.05f, 0.05f, white);
        c.ellipse({0.9f, -1.1f}, 0.08f, 0.08f, white);
        c.ellipse({1.1f, -1.3f}, 0.14f, 0.11f, white);
    }
}

// Has to follow draw_head, because the hand at the chin lies over the face. The floating avatar
// does not call this: it shows Wave by a raised arm and has no sign for Chin.
void draw_hands(Canvas& c, const Look& look, const Expression& e) {
    if (e.extras & Wave) {
        c.ellipse({-1.15f, 0.35f}, 0.2f, 0.24f, look.skin);
        // The finger tips are 0.09 apart but their roots just 0.07, so the fingers spread.
        for (int i = 0; i < 4; ++i)
            c.segment({-1.25f + 0.07f * i, 0.2f}, {-1.3f + 0.09f * i, -0.02f}, 0.07f, look.skin);
        c.curve({-1.45f, -0.1f}, {-1.55f, 0.1f}, {-1.45f, 0.3f}, 0.03f, ink);
    }
    if (e.extras & Chin) {
        c.ellipse({0.22f, 0.78f}, 0.18f, 0.14f, look.skin);
        c.segment({0.1f, 0.7f}, {0.02f, 0.58f}, 0.07f, look.skin);
    }
}

void draw_head(Canvas& c, const Look& look, const Expression& e) {
    // Everything here is painted from back to front. The long hair must come first, or it would
    // cover the ears and the face.
    if (look.long_hair) c.ellipse({0.f, 0.35f}, 1.12f, 1.3f, look.hair);
    c.ellipse({-0.98f, 0.05f}, 0.13f, 0.2f, look.skin_shade);  // ears
    c.ellipse({0.98f, 0.05f}, 0.13f, 0.2f, look.skin_shade);
    c.ellipse({0.f, 0.f}, 1.f, 1.05f, look.skin);
    if (look.beard) {
        // A band along the jaw that starts beside the ears and ends below the chin, with its upper
        // edge at y = 0.34.
        c.polygon({{-0.99f, -0.05f},
                   {-0.84f, -0.05f},
                   {-0.72f, 0.34f},
                   {0.72f, 0.34f},
                   {0.84f, -0.05f},
                   {0.99f, -0.05f},
                   {0.66f, 0.95f},
                   {0.f, 1.18f},
                   {-0.66f, 0.95f}},
                  look.hair);
        // Clears a patch of skin in the beard around the mouth, whose centre is at y = 0.42; dark
        // mouth lines would be hard to see against hair.
        c.ellipse({0.f, 0.44f}, 0.32f, 0.2f, look.skin);  // around the mouth
    }
    // Hair on top.
    if (look.long_hair) {
        c.polygon({{-1.02f, -0.1f},
                   {-0.9f, -0.75f},
                   {-0.4f, -1.1f},
                   {0.3f, -1.12f},
                   {0.9f, -0.8f},
                   {1.04f, -0.1f},
                   {0.7f, -0.55f},
                   {0.2f, -0.45f},
                   {-0.35f, -0.62f},
                   {-0.75f, -0.4f}},
                  look.hair);
        c.curve({-0.5f, -0.95f}, {0.f, -1.1f}, {0.5f, -0.9f}, 0.06f, look.hair_light);
    } else {
        std::vector<P> spikes{{-1.02f, -0.05f}};
        for (int i = 0; i <= 8; ++i) {
            // Angles from 3.6 to 5.8 radians run over the top of the head from left to right,
            // since y grows downwards.
            const float a = 3.6f + 2.2f * i / 8.f;
            // Even steps are tips and odd ones the notches between them, which makes five tips and
            // four notches.
            const float r = (i % 2 == 0) ? 1.32f : 1.02f;
            spikes.push_back({r * std::cos(a), r * std::sin(a) * 0.95f});
        }
        // The outline comes back along the hairline: down to the right temple, then across the
        // forehead at y = -0.72.
        spikes.push_back({1.02f, -0.05f});
        spikes.push_back({0.55f, -0.72f});
        spikes.push_back({-0.55f, -0.72f});
        c.polygon(spikes, look.hair);
        c.curve({-0.4f, -0.95f}, {0.f, -1.08f}, {0.4f, -0.95f}, 0.05f, look.hair_light);
    }
    c.ellipse({0.f, 0.18f}, 0.05f, 0.04f, look.skin_shade);  // nose
    // The features come after the hair, so that a fringe cannot hide the brows or the eyes. The
    // extras come last and may cover any of them.
    draw_brows(c, look, e);
    draw_eye(c, look, -1.f, e, false);
    // Only this eye is allowed to wink.
    draw_eye(c, look, 1.f, e, true);
    draw_mouth(c, e);
    draw_extras(c, look, e);
}

void draw_torso(Canvas& c, const Look& look, float width, float height) {
    c.ellipse({0.f, 1.05f}, 0.26f, 0.3f, look.skin_shade);  // neck
    c.polygon({{-width, 1.25f + height},
               {-width * 0.92f, 1.55f},
               {-width * 0.45f, 1.2f},
               {0.f, 1.35f},
               {width * 0.45f, 1.2f},
               {width * 0.92f, 1.55f},
               {width, 1.25f + height}},
              look.outfit);
    c.polygon({{-0.3f, 1.22f}, {0.f, 1.6f}, {0.3f, 1.22f}, {0.f, 1.35f}}, look.outfit_trim);
}

// Chat portrait: head and shoulders on a transparent ground.
std::vector<std::uint8_t> chat_sprite(const Look& look, const Expression& e, int w, int h) {
    Canvas c(w, h);
    // At 512 by 640 this puts the face centre at (256, 268.8) with a radius of about 138 pixels.
    // The tilt is left out here so that the shoulders stay level.
    c.set_transform(w * 0.5f, h * 0.42f, w * 0.27f);
    draw_torso(c, look, 1.55f, 1.2f);
    // The same place and size, now with the tilt: the head and the hands turn while the body
    // already drawn stays straight. The head comes second so that it covers the top of the neck.
    c.set_transform(w * 0.5f, h * 0.42f, w * 0.27f, e.tilt);
    draw_head(c, look, e);
    draw_hands(c, look, e);
    return c.rgba8();
}

// The small floating avatar: a big head on a small body, feet on the ground.
std::vector<std::uint8_t> chibi_sprite(const Look& look, const Expression& e) {
    Canvas c(768, 768);
    c.set_transform(384.f, 300.f, 200.f);
    // First of all, so that the feet stand on the shadow and not under it.
    c.ellipse({0.f, 2.2f}, 0.75f, 0.08f, rgb(0x000000, 0.25f));  // shadow
    c.polygon({{-0.55f, 2.15f}, {-0.62f, 1.2f}, {0.62f, 1.2f}, {0.55f, 2.15f}}, look.outfit);
    // For Wave the hand end moves from y = 1.75 up to 0.85, which raises this arm beside the head.
    c.segment({-0.62f, 1.25f}, {-0.9f, 1.75f + (e.extras & Wave ? -0.9f : 0.f)}, 0.22f,
              look.outfit);
    c.segment({0.62f, 1.25f}, {0.9f, 1.75f}, 0.22f, look.outfit);
    c.ellipse({-0.25f, 2.15f}, 0.2f, 0.1f, look.outfit_trim);
    c.ellipse({0.25f, 2.15f}, 0.2f, 0.1f, look.outfit_trim);
    // The tilt is made stronger than in the chat portrait, so that it still reads at a small size:
    // 0.1 becomes 0.14 radians.
    c.set_transform(384.f, 300.f, 200.f, e.tilt * 1.4f);
    draw_head(c, look, e);
    return c.rgba8();
}

std::vector<std::uint8_t> scenery(const Look& look, int w, int h, bool dots) {
    Canvas c(w, h);
    c.gradient(look.sky_top, look.sky_bottom);
    // From here on, coordinates are plain pixels; the shapes below scale through w and h instead,
    // which lets one function serve the upright card and the wide background.
    c.set_transform(0.f, 0.f, 1.f);
    for (int i = 0; i < 9; ++i) {
        // The remainder scatters the heights without any random numbers: the steps are 0, 5, 3, 1,
        // 6, 4, 2, 0, 5, so y stays between 0.2 and 0.62 of the height and each run draws the same
        // sky.
        const float x = w * (0.08f + 0.11f * i), y = h * (0.2f + 0.07f * ((i * 5) % 7));
        c.ellipse({x, y}, h * 0.05f + 6.f * i, h * 0.05f + 6.f * i,
                  Rgba{look.glow.r, look.glow.g, look.glow.b, 0.12f});
    }
    c.polygon({{0.f, h * 0.78f},
               {w * 0.3f, h * 0.66f},
               {w * 0.62f, h * 0.74f},
               {w * 1.f, h * 0.62f},
               {w * 1.f, h * 1.f},
               {0.f, h * 1.f}},
              mix(look.sky_top, rgb(0x000000), 0.35f));
    // Stars, placed by remainders as well. They reach down to 0.59 of the height at most, and the
    // hills begin at 0.62 at their highest, so no star lands on the ground.
    if (dots)
        for (int i = 0; i < 40; ++i)
            c.ellipse({w * ((i * 37) % 100) / 100.f, h * ((i * 53) % 60) / 100.f}, 2.f, 2.f,
                      rgb(0xffffff, 0.6f));
    return c.rgba8();
}

std::vector<std::uint8_t> card(const Look& look) {
    const int w = 768, h = 1344;
    Canvas c(w, h);
    const auto ground = scenery(look, w, h, true);
    // Start from the scenery, then the companion in greeting pose.
    Canvas portrait(w, h);
    // Drawn on a transparent canvas of its own, so that the figure can be laid over the finished
    // scenery as one layer.
    portrait.set_transform(w * 0.5f, h * 0.42f, w * 0.3f);
    draw_torso(portrait, look, 1.7f, 2.5f);
    portrait.set_transform(w * 0.5f, h * 0.42f, w * 0.3f);
    // Row 17, counted from 0, is greeting, with the grin and the Wave bit that draw_hands needs.
    // The row is picked by number, so inserting or moving rows before it changes the pose on the
    // card.
    draw_head(portrait, look, faces[17]);
    draw_hands(portrait, look, faces[17]);
    const auto front = portrait.rgba8();
    std::vector<std::uint8_t> out(ground.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        // The bytes from rgba8 are not premultiplied, so the figure's colour is weighted by its
        // alpha here. At an alpha of 128, a 200 over a ground of 100 becomes 150.
        const float a = front[i + 3] / 255.f;
        for (int k = 0; k < 3; ++k)
            out[i + k] =
                static_cast<std::uint8_t>(std::lround(front[i + k] * a + ground[i + k] * (1 - a)));
        // The scenery covers each pixel, so the card has no transparent parts.
        out[i + 3] = 255;
    }
    return out;
}

// ---- Encoding ---------------------------------------------------------------------------------

bool write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    // Makes the missing folders on the way, so the source directory may start out empty. This form
    // throws when it fails instead of returning false.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // False also when the file could not be opened: the stream then ignores the write and stays in
    // its failed state.
    return static_cast<bool>(out);
}

bool write_webp(const fs::path& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
    std::uint8_t* encoded = nullptr;
    // Lossless, so flat colours and soft transparent edges survive unchanged. The fourth argument
    // is the length of a row in bytes, and rgba must hold w * h * 4 of them.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded);
    // The encoder reports failure by a size of zero.
    if (size == 0) return false;
    const bool ok = write_bytes(path, encoded, size);
    // The buffer belongs to the WebP library and goes back through its own function, after the
    // bytes are on their way to the file.
    WebPFree(encoded);
    return ok;
}

bool write_jpeg(const fs::path& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
    // JPEG has no alpha, so the fourth byte of each pixel is dropped. This suits opaque pictures
    // such as the scenery; a transparent one would lose its shape.
    std::vector<std::uint8_t> rgb_rows(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3)
        std::copy_n(&rgba[i], 3, &rgb_rows[j]);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // Has to be set before the compressor is created, because creating it can already report an
    // error. The library's standard handler prints a message and ends the program on a fatal
    // error, which is why the calls below are not checked one by one.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and a size of zero, the library allocates the memory itself and enlarges
    // it as needed.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(w);
    info.image_height = static_cast<JDIMENSION>(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set above; the quality follows
    // because the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    // The library advances next_scanline itself as it takes rows, one per call here.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &rgb_rows[static_cast<std::size_t>(info.next_scanline) * w * 3];
        jpeg_write_scanlines(&info, &row, 1);
    }
    // The last bytes and the final size are there only after this call, so the file is written
    // afterwards.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const bool ok = write_bytes(path, buffer, size);
    // Destroying the compressor does not release the output buffer; it came from malloc and is
    // freed here once it has been written.
    std::free(buffer);
    return ok;
}

// Writes 86 images: the card, the background and two for each of the 42 expressions. The first
// failure stops the work, and files written before it stay. The result is the program's exit code.
int draw_all(const Look& look, const fs::path& source) {
    const fs::path theme = source / "themes" / "standard";
    constexpr int chat_w = 512, chat_h = 640;
    // The sizes given here must be the ones that card uses inside, since the pixel bytes do not
    // carry them.
    bool ok = write_webp(source / "companion/presentation/card.webp", card(look), 768, 1344);
    ok = ok &&
         write_jpeg(theme / "background/background.jpg", scenery(look, 1344, 768, true), 1344, 768);
    for (std::size_t i = 0; ok && i < faces.size(); ++i) {
        // Names and faces are matched by index alone. If the two lists fell out of step, a picture
        // would be stored under another expression's name without any error.
        const std::string name(companion_package::expressions[i]);
        ok = write_webp(theme / "chat" / (name + ".webp"),
                        chat_sprite(look, faces[i], chat_w, chat_h), chat_w, chat_h) &&
             write_webp(theme / "chibi" / (name + ".webp"), chibi_sprite(look, faces[i]), 768, 768);
    }
    if (!ok) {
        std::cerr << "orvel-companion-art: could not write the images below " << source << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // Only the public half of the key is printed. Errors go to standard error, so a script that
    // captures the output gets the key or nothing.
    if (args.size() == 1 && args[0] == "--public-key") {
        auto key = companion_builder::signing_key_from_environment();
        if (!key) {
            std::cerr << "orvel-companion-art: " << key.error().code() << "\n";
            return 1;
        }
        std::cout << orvel::hex_lower(key->public_key()) << "\n";
        return 0;
    }
    if (args.size() == 2 && args[0] == "dorune") return draw_all(dorune, fs::path(args[1]));
    if (args.size() == 2 && args[0] == "borvanis") return draw_all(borvanis, fs::path(args[1]));
    // Reached for an unknown name as well as for a wrong number of arguments. Exit code 2 marks a
    // wrong call, as against 1 for work that failed.
    std::cerr << "usage: orvel-companion-art <dorune|borvanis> <source directory> | --public-key\n";
    return 2;
}
