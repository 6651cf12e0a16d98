// Placement of the avatar and the panel as pure arithmetic on physical pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvel/desktop_companion/desktop_companion.hpp"

namespace dc = orvel::desktop_companion;
namespace geo = orvel::desktop_companion::geometry;
using dc::MonitorArea;
using dc::Point;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Fields run name, scale, x, y, width, height. At 1x the avatar is 168 wide with a half of 84, so
// centres here range over x 84 to 1196 and y 84 to 716. Many expected values below follow from
// those bounds.
const MonitorArea kLaptop{"A", 1.0, 0, 0, 1280, 800};
const MonitorArea kRetina{"R", 2.0, 0, 50, 2880, 1750};  // 1440 x 875 logical at (0, 25)
// Starts at x 1280, exactly where kLaptop ends, so a point with x 1280 or more falls on this
// monitor.
const MonitorArea kRight{"B", 1.0, 1280, 0, 1920, 1080};
// Only 100 wide, less than the 168 pixel avatar, so no centre can keep the avatar inside
// horizontally. The expected x is then the middle, 100 + 100 / 2 = 150.
const MonitorArea kNarrow{"N", 1.0, 100, 0, 100, 800};

}  // namespace

TEST(Geometry, AvatarSizeFollowsTheScale) {
    // The size is 168 times the scale, rounded: 1.003 gives 168.504, so 169. The half is the
    // integer half of that size, 84. NaN, zero and negative scales must still yield a small
    // positive avatar.
    struct Case {
        double scale;
        std::int32_t size, half;
    } cases[] = {
        {1.0, 168, 84}, {2.0, 336, 168}, {1.25, 210, 105}, {1.003, 169, 84},
        {kNaN, 17, 8},  {0.0, 17, 8},    {-3.0, 17, 8},
    };
    for (const auto& c : cases) {
        MonitorArea area = kLaptop;
        area.scale_factor = c.scale;
        EXPECT_EQ(geo::avatar_size(area), c.size) << c.scale;
        EXPECT_EQ(geo::avatar_half(area), c.half) << c.scale;
    }
}

TEST(Geometry, CentresStayInsideTheWorkArea) {
    // The right edge, 2147483000 + 2000, lies beyond the 32-bit maximum of 2147483647. The highest
    // allowed centre does too, so kMax is still inside the range and must come back unchanged;
    // wrapping arithmetic would break this.
    const MonitorArea near_limit{"L", 1.0, 2147483000, 0, 2000, 800};
    struct Case {
        const char* name;
        MonitorArea area;
        Point in, out;
    } cases[] = {
        {"inside stays", kLaptop, {600, 400}, {600, 400}},
        {"top-left corner", kLaptop, {0, 0}, {84, 84}},
        {"far outside", kLaptop, {5000, -5000}, {1196, 84}},
        {"narrower than the avatar: middle", kNarrow, {0, 400}, {150, 400}},
        {"cut at the 32-bit limit", near_limit, {kMax, 400}, {kMax, 400}},
    };
    for (const auto& c : cases) EXPECT_EQ(geo::clamp_center(c.area, c.in), c.out) << c.name;
}

TEST(Geometry, DefaultCentreSitsInTheBottomRightCorner) {
    const MonitorArea near_limit{"L", 1.0, 2147483000, 0, 2000, 800};
    MonitorArea odd = kLaptop;
    odd.scale_factor = 1.003;  // A = 169: the right edge ends 23 pixels in
    // The centre sits half an avatar plus 24 pixels from the right and bottom edges: 1280 - 84 -
    // 24 = 1172 and 800 - 84 - 24 = 692. At 2x the half grows to 168 but the gap remains 24,
    // giving 2880 - 192 = 2688. Near the 32-bit limit the sum is too large and stops at kMax.
    struct Case {
        const char* name;
        MonitorArea area;
        Point centre;
    } cases[] = {
        {"1x", kLaptop, {1172, 692}},
        {"2x with a menu bar", kRetina, {2688, 1608}},
        {"odd avatar", odd, {1172, 692}},
        {"narrow area", kNarrow, {150, 692}},
        {"saturated at the limit", near_limit, {kMax, 692}},
    };
    for (const auto& c : cases) EXPECT_EQ(geo::default_center(c.area), c.centre) << c.name;

    // With no remembered placement the layout uses the default centre. Its corner is that centre
    // minus the half: 2688 - 168 = 2520 and 1608 - 168 = 1440.
    auto layout = geo::collapsed_layout({kRetina}, kRetina, std::nullopt);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->corner, (Point{2520, 1440}));
}

TEST(Geometry, NormalisedAnchorsMapIntoTheCentreRange) {
    // An anchor is a fraction of the centre range, not of the whole monitor: 0.5 gives 84 + 0.5 *
    // 1112 = 640. Finite values are limited to 0 through 1, but infinity counts as 0.5 like NaN,
    // not as the far end.
    struct Case {
        const char* name;
        MonitorArea area;
        double ax, ay;
        Point centre;
    } cases[] = {
        {"origin", kLaptop, 0, 0, {84, 84}},
        {"far end", kLaptop, 1, 1, {1196, 716}},
        {"middle", kLaptop, 0.5, 0.5, {640, 400}},
        {"above one acts as one, below zero as zero", kLaptop, 1.7, -3, {1196, 84}},
        {"NaN and infinity act as the middle", kLaptop, kNaN, kInf, {640, 400}},
        {"negative infinity too", kLaptop, -kInf, 0, {640, 84}},
        {"no room: the area's middle", kNarrow, 0.9, 0, {150, 84}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(geo::anchor_from_normalized(c.area, c.ax, c.ay), c.centre) << c.name;

    // The reverse mapping: (362 - 84) / 1112 = 0.25 and (558 - 84) / 632 = 0.75. The restore cases
    // below rely on the same pair.
    const auto placement = geo::placement_for(kLaptop, {362, 558});
    EXPECT_EQ(placement.monitor_hint, "A");
    EXPECT_DOUBLE_EQ(placement.anchor_x_normalized, 0.25);
    EXPECT_DOUBLE_EQ(placement.anchor_y_normalized, 0.75);
    // The centre range has no width here, so the fraction cannot come from a division and is fixed
    // at 0.5.
    EXPECT_EQ(geo::placement_for(kNarrow, {150, 84}).anchor_x_normalized, 0.5);
}

TEST(Geometry, RestoredCentreFromTheRememberedPlacement) {
    using P = dc::PersistedPlacement;
    // A placement holds the monitor name, two anchors, then the exact point. The exact point wins
    // only if its named monitor is listed and the point lies in that monitor's centre range. 1250
    // is on the laptop but past 1196, so the anchors 0.25 and 0.75 give (362, 558) instead.
    struct Case {
        const char* name;
        std::vector<MonitorArea> areas;
        std::optional<MonitorArea> primary;
        std::optional<P> placement;
        std::optional<Point> centre;  // none: no monitor
    } cases[] = {
        {"first start", {kLaptop}, kLaptop, std::nullopt, Point{1172, 692}},
        {"exact point on its monitor",
         {kLaptop},
         kLaptop,
         P{"A", 0.1, 0.1, 640, 400},
         Point{640, 400}},
        {"exact point too close to the edge: the anchor",
         {kLaptop},
         kLaptop,
         P{"A", 0.25, 0.75, 1250, 400},
         Point{362, 558}},
        {"exact point outside its monitor: the anchor",
         {kLaptop, kRight},
         kLaptop,
         P{"A", 0.25, 0.75, 2000, 400},
         Point{362, 558}},
        {"named second monitor",
         {kLaptop, kRight},
         kLaptop,
         P{"B", 0, 0, 2000, 500},
         Point{2000, 500}},
        {"unplugged monitor: same place on the primary",
         {kLaptop},
         kLaptop,
         P{"B", 0.25, 0.75, 2000, 500},
         Point{362, 558}},
        {"no name: the anchor on the primary",
         {kRight, kLaptop},
         kLaptop,
         P{std::nullopt, 0.25, 0.75, 0, 0},
         Point{362, 558}},
        {"no primary: the first listed",
         {kLaptop, kRight},
         std::nullopt,
         P{std::nullopt, 0.25, 0.75, 0, 0},
         Point{362, 558}},
        {"no monitor", {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto centre = geo::restored_center(c.areas, c.primary, c.placement);
        if (!c.centre) {
            // ASSERT leaves the test at once, so the error is read only after the call is known to
            // have failed.
            ASSERT_FALSE(centre) << c.name;
            EXPECT_EQ(centre.error(), dc::kNoMonitor) << c.name;
            continue;
        }
        ASSERT_TRUE(centre) << c.name;
        EXPECT_EQ(*centre, *c.centre) << c.name;
    }
}

TEST(Geometry, NearestMonitorToAPoint) {
    const MonitorArea left{"L", 1.0, 0, 0, 100, 100};
    // Starts at 201 to make an exact tie at x 150: the last pixel of the left area is 99, and 150
    // - 99 equals 201 - 150, both 51.
    const MonitorArea right{"R", 1.0, 201, 0, 100, 100};
    const MonitorArea dot{"D", 1.0, 500, 500, 0, 0};
    struct Case {
        const char* name;
        std::vector<MonitorArea> areas;
        Point point;
        std::optional<std::string> nearest;
    } cases[] = {
        {"inside the first", {left, right}, {50, 50}, "L"},
        {"closer to the second", {left, right}, {160, 50}, "R"},
        {"a tie goes to the earlier", {left, right}, {150, 50}, "L"},
        {"an empty area is a point", {left, dot}, {480, 480}, "D"},
        {"far away does not overflow", {left, right}, {kMax, kMax}, "R"},
        {"no areas", {}, {0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto nearest = geo::nearest_area(c.areas, c.point);
        // The name is itself optional, so an absent area and the expected std::nullopt compare
        // directly.
        EXPECT_EQ(nearest ? nearest->name : std::nullopt, c.nearest) << c.name;
    }
}

TEST(Geometry, AMovedAvatarIsKeptOnTheMonitorItsCentreLandsOn) {
    MonitorArea right_2x = kRight;
    right_2x.scale_factor = 2.0;
    // The input is the avatar's corner, but the monitor is chosen by its centre. Straddling: 1250
    // + 84 = 1334 lies on B, whose lowest centre is 1280 + 84 = 1364, so the corner moves to 1280.
    // On the 2x monitor the half is 168, hence 2000 + 168 = 2168.
    struct Case {
        const char* name;
        std::vector<MonitorArea> areas;
        Point corner, centre, clamped_corner;
        std::optional<std::string> monitor;
    } cases[] = {
        {"inside", {kLaptop, kRight}, {500, 300}, {584, 384}, {500, 300}, "A"},
        {"straddling: the monitor of the centre",
         {kLaptop, kRight},
         {1250, 300},
         {1364, 384},
         {1280, 300},
         "B"},
        {"off every screen: the nearest", {kLaptop, kRight}, {-500, -500}, {84, 84}, {0, 0}, "A"},
        {"on a 2x monitor", {kLaptop, right_2x}, {2000, 200}, {2168, 368}, {2000, 200}, "B"},
    };
    for (const auto& c : cases) {
        auto layout = geo::moved_layout(c.areas, c.areas.front(), c.corner);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->center, c.centre) << c.name;
        EXPECT_EQ(layout->corner, c.clamped_corner) << c.name;
        EXPECT_EQ(layout->placement.monitor_hint, c.monitor) << c.name;
        // What gets remembered is the centre after clamping, not the raw position from the move.
        EXPECT_EQ(layout->placement.last_physical_x, c.centre.x) << c.name;
    }
    auto none = geo::moved_layout({}, std::nullopt, {0, 0});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), dc::kNoMonitor);
}

TEST(Geometry, ThePanelOpensTowardsTheSideWithMoreRoom) {
    using H = dc::HorizontalAnchor;
    using V = dc::VerticalAnchor;
    const MonitorArea even{"E", 1.0, 0, 0, 1000, 1000};
    const MonitorArea small{"S", 1.0, 0, 0, 300, 200};
    // The panel shares a corner with the avatar and grows towards the roomier side. At the
    // laptop's default centre the avatar ends at (1256, 776), so the panel starts at 1256 - 380 =
    // 876 and 776 - 480 = 296. In the small area the default centre is (192, 92): more room to the
    // left and below, hence right and top.
    struct Case {
        const char* name;
        MonitorArea area;
        std::optional<Point> centre;
        Point corner;
        std::uint32_t width, height;
        H horizontal;
        V vertical;
    } cases[] = {
        {"bottom-right: up and to the left",
         kLaptop,
         std::nullopt,
         {876, 296},
         380,
         480,
         H::right,
         V::bottom},
        {"top-left: down and to the right",
         kLaptop,
         Point{84, 84},
         {0, 0},
         380,
         480,
         H::left,
         V::top},
        {"a tie opens right and down",
         even,
         Point{500, 500},
         {416, 416},
         380,
         480,
         H::left,
         V::top},
        {"2x: physical panel, clamped into the work area",
         kRetina,
         std::nullopt,
         {2096, 816},
         760,
         960,
         H::right,
         V::bottom},
        {"smaller than the panel: cut to the area",
         small,
         std::nullopt,
         {0, 0},
         300,
         200,
         H::right,
         V::top},
    };
    for (const auto& c : cases) {
        auto layout = geo::expanded_layout({c.area}, c.area, c.centre);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->corner, c.corner) << c.name;
        EXPECT_EQ(layout->width, c.width) << c.name;
        EXPECT_EQ(layout->height, c.height) << c.name;
        EXPECT_EQ(layout->horizontal, c.horizontal) << c.name;
        EXPECT_EQ(layout->vertical, c.vertical) << c.name;
        // The panel's width is in physical pixels while inner_size is logical, so 760 at 2x must
        // read 380.
        EXPECT_DOUBLE_EQ(layout->inner_size.width, c.width / geo::scale(c.area)) << c.name;
        // The remembered place is the avatar's, not the panel's.
        EXPECT_EQ(layout->placement.last_physical_x, layout->center.x) << c.name;
    }
}

TEST(Geometry, TheLayoutAreaIsTheOneHoldingTheLastCentre) {
    // The monitor holding the last centre beats the primary, and the primary beats list order: the
    // second case picks B although A is listed first.
    struct Case {
        const char* name;
        std::optional<Point> last;
        std::optional<MonitorArea> primary;
        std::string chosen;
    } cases[] = {
        {"centre on the second", Point{2000, 500}, kLaptop, "B"},
        {"no centre: the primary", std::nullopt, kRight, "B"},
        {"centre nowhere: the primary", Point{-900, -900}, kLaptop, "A"},
        {"no primary: the first", std::nullopt, std::nullopt, "A"},
    };
    for (const auto& c : cases) {
        auto area = geo::layout_area({kLaptop, kRight}, c.primary, c.last);
        ASSERT_TRUE(area) << c.name;
        EXPECT_EQ(area->name, c.chosen) << c.name;
    }
}
