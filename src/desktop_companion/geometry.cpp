// Placement arithmetic on physical pixels. Everything is computed in 64 bits and cut back to the
// signed 32-bit range at the end, so monitors near the coordinate limits never wrap.
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvel/desktop_companion/desktop_companion.hpp"

namespace orvel::desktop_companion::geometry {
namespace {

// Turns monitor work areas and a remembered or dragged position into window corners, panel sizes
// and a placement that can be stored. The three layouts share one path: pick an area, clamp the
// avatar's centre into it, then derive corner and placement from that clamped centre. Both axes
// run through the same one-axis helpers, which take origin, extent, avatar size `a` and half size
// `h`. Nothing is kept between calls, so the caller passes the monitors and the last centre each
// time. Without an area or a primary monitor the layouts return kNoMonitor.
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();

std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp(value, kMin, kMax));
}

// Rounds halves away from zero, saturated to the 64-bit range we compute in.
std::int64_t round_away(double value) {
    // NaN passes both comparisons below as false and would reach the cast, which is undefined for
    // it.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // 9.0e18 lies just under 2^63, so the cast stays defined; infinity ends here too.
    if (rounded >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
    if (rounded <= -9.0e18) return static_cast<std::int64_t>(-9.0e18);
    return static_cast<std::int64_t>(rounded);
}

struct Range {
    std::int64_t low, high;
    bool empty() const { return low > high; }
};

// The centres that keep the avatar inside the work area on one axis.
Range centre_range(std::int64_t origin, std::int64_t extent, std::int64_t a, std::int64_t h) {
    // The corner is centre - h and the far edge is corner + a, so the upper bound subtracts a - h,
    // which also holds for odd sizes. With origin 0, extent 1920, a 168 and h 84 the centres run
    // from 84 to 1836.
    return Range{origin + h, origin + extent + h - a};
}

std::int64_t clamp_axis(std::int64_t origin, std::int64_t extent, std::int64_t a, std::int64_t h,
                        std::int64_t value) {
    const Range range = centre_range(origin, extent, a, h);
    // std::clamp is undefined when low exceeds high, so an area smaller than the avatar is handled
    // first and gets its middle.
    const std::int64_t result =
        range.empty() ? origin + extent / 2 : std::clamp(value, range.low, range.high);
    // Origin plus extent can exceed the 32-bit maximum, as the extent is unsigned.
    return std::min(result, kMax);
}

double normalised_axis(std::int64_t origin, std::int64_t extent, std::int64_t a, std::int64_t h,
                       std::int64_t centre) {
    const std::int64_t length = extent - a;
    // No room to move, so the ratio would divide by zero or turn negative; the middle stands in.
    if (length <= 0) return 0.5;
    const double anchor = static_cast<double>(centre - (origin + h)) / static_cast<double>(length);
    return std::clamp(anchor, 0.0, 1.0);
}

std::int64_t anchor_axis(std::int64_t origin, std::int64_t extent, std::int64_t a, std::int64_t h,
                         double anchor) {
    // std::clamp lets NaN through, so non-finite anchors become the middle beforehand.
    if (!std::isfinite(anchor)) anchor = 0.5;
    anchor = std::clamp(anchor, 0.0, 1.0);
    const Range range = centre_range(origin, extent, a, h);
    // Inverse of normalised_axis: on 1920 pixels with a 168, anchor 0.5 gives 84 + 876 = 960. For
    // an empty range the value chosen here doesn't matter, because clamp_axis replaces it with the
    // middle.
    const std::int64_t centre =
        range.empty()
            ? range.low
            : range.low + round_away(anchor * static_cast<double>(range.high - range.low));
    return clamp_axis(origin, extent, a, h, centre);
}

std::uint64_t saturating_square(std::int64_t d) {
    const std::uint64_t magnitude =
        d < 0 ? static_cast<std::uint64_t>(-d) : static_cast<std::uint64_t>(d);
    // Up to 0xFFFFFFFF the square still fits 64 bits; beyond that it may not.
    if (magnitude > 0xFFFFFFFFull) return std::numeric_limits<std::uint64_t>::max();
    return magnitude * magnitude;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    // Unsigned addition wraps, and a sum below one of its operands shows that it did.
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::int64_t clamp_into(std::int64_t value, std::int64_t origin, std::uint32_t extent) {
    // Without pixels the upper bound would fall below the origin, which std::clamp doesn't allow.
    if (extent == 0) return origin;
    return std::clamp(value, origin, origin + static_cast<std::int64_t>(extent) - 1);
}

Point corner_of(const MonitorArea& area, Point centre) {
    const std::int64_t h = avatar_half(area);
    return Point{saturate(std::int64_t{centre.x} - h), saturate(std::int64_t{centre.y} - h)};
}

std::optional<MonitorArea> fallback_area(const std::vector<MonitorArea>& areas,
                                         const std::optional<MonitorArea>& primary) {
    if (primary) return primary;
    if (!areas.empty()) return areas.front();
    return std::nullopt;
}

}  // namespace

double scale(const MonitorArea& area) {
    // std::max would return the NaN, since comparing it with 0.1 is false.
    if (std::isnan(area.scale_factor)) return 0.1;
    return std::max(area.scale_factor, 0.1);
}

std::int32_t avatar_size(const MonitorArea& area) {
    // The lowest scale, 0.1, gives 16.8 and rounds to 17; scale 1.5 gives 252.
    return saturate(std::max<std::int64_t>(1, round_away(scale(area) * kAvatarLogical)));
}

std::int32_t avatar_half(const MonitorArea& area) {
    return avatar_size(area) / 2;
}

Point clamp_center(const MonitorArea& area, Point centre) {
    const std::int64_t a = avatar_size(area), h = avatar_half(area);
    return Point{saturate(clamp_axis(area.x, area.width, a, h, centre.x)),
                 saturate(clamp_axis(area.y, area.height, a, h, centre.y))};
}

Point default_center(const MonitorArea& area) {
    const std::int64_t h = avatar_half(area);
    // The 24 pixels are physical and don't grow with the scale. On 1920x1080 at scale 1 the centre
    // is (1812, 972). In a small area this point can lie outside the allowed range, hence the
    // clamp afterwards.
    const Point corner_inset{saturate(std::int64_t{area.x} + area.width - h - 24),
                             saturate(std::int64_t{area.y} + area.height - h - 24)};
    return clamp_center(area, corner_inset);
}

Point anchor_from_normalized(const MonitorArea& area, double anchor_x, double anchor_y) {
    const std::int64_t a = avatar_size(area), h = avatar_half(area);
    return Point{saturate(anchor_axis(area.x, area.width, a, h, anchor_x)),
                 saturate(anchor_axis(area.y, area.height, a, h, anchor_y))};
}

// Stores the centre twice: exact pixels for an unchanged monitor, and ratios that survive a new
// resolution or scale. The pixels are stored as given, so callers clamp the centre first.
PersistedPlacement placement_for(const MonitorArea& area, Point centre) {
    const std::int64_t a = avatar_size(area), h = avatar_half(area);
    return PersistedPlacement{area.name, normalised_axis(area.x, area.width, a, h, centre.x),
                              normalised_axis(area.y, area.height, a, h, centre.y), centre.x,
                              centre.y};
}

bool contains(const MonitorArea& area, Point point) {
    // The right and bottom edges are exclusive, so a pixel shared by adjoining monitors belongs to
    // just one; an area of zero width or height contains nothing.
    return area.x <= point.x && point.x < std::int64_t{area.x} + area.width && area.y <= point.y &&
           point.y < std::int64_t{area.y} + area.height;
}

std::optional<MonitorArea> layout_area(const std::vector<MonitorArea>& areas,
                                       const std::optional<MonitorArea>& primary,
                                       std::optional<Point> last_center) {
    if (last_center) {
        for (const auto& area : areas)
            if (contains(area, *last_center)) return area;
    }
    // The centre's monitor may be gone. The layouts then clamp the old centre into this area:
    // (3000, 500) on a lone 1920x1080 monitor at scale 1 becomes (1836, 500).
    return fallback_area(areas, primary);
}

std::optional<MonitorArea> nearest_area(const std::vector<MonitorArea>& areas, Point point) {
    std::optional<MonitorArea> best;
    std::uint64_t best_distance = 0;
    for (const auto& area : areas) {
        // Distance to the closest pixel of the area, 0 inside it: x 2000 against 0 to 1919 gives
        // -81.
        const std::int64_t dx = clamp_into(point.x, area.x, area.width) - point.x;
        const std::int64_t dy = clamp_into(point.y, area.y, area.height) - point.y;
        const std::uint64_t distance = saturating_add(saturating_square(dx), saturating_square(dy));
        // The first area has to be taken unconditionally, since no unsigned distance is below the
        // initial 0. The strict comparison keeps the earlier area on ties.
        if (!best || distance < best_distance) {
            best = area;
            best_distance = distance;
        }
    }
    return best;
}

std::expected<Point, std::string> restored_center(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    const std::optional<PersistedPlacement>& placement) {
    const auto fallback = fallback_area(areas, primary);
    if (!fallback) return std::unexpected(std::string(kNoMonitor));
    if (!placement) return default_center(*fallback);
    if (placement->monitor_hint) {
        const auto named = std::ranges::find_if(
            areas, [&](const MonitorArea& area) { return area.name == placement->monitor_hint; });
        if (named != areas.end()) {
            const Point exact{placement->last_physical_x, placement->last_physical_y};
            // The exact pixels count only if the avatar still fits there unmoved. A centre at x
            // 1836 saved on 1920 pixels fails once the monitor is 1280 wide, and its anchor 1.0
            // then gives 1196.
            if (contains(*named, exact) && clamp_center(*named, exact) == exact) return exact;
            return anchor_from_normalized(*named, placement->anchor_x_normalized,
                                          placement->anchor_y_normalized);
        }
    }
    // The saved pixels belong to another monitor or an unnamed one, so only the ratios carry over.
    return anchor_from_normalized(*fallback, placement->anchor_x_normalized,
                                  placement->anchor_y_normalized);
}

std::expected<CollapsedLayout, std::string> collapsed_layout(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    std::optional<Point> last_center) {
    const auto area = layout_area(areas, primary, last_center);
    if (!area) return std::unexpected(std::string(kNoMonitor));
    const Point centre = clamp_center(*area, last_center.value_or(default_center(*area)));
    return CollapsedLayout{centre, corner_of(*area, centre), placement_for(*area, centre)};
}

std::expected<ExpandedLayout, std::string> expanded_layout(
    const std::vector<MonitorArea>& areas, const std::optional<MonitorArea>& primary,
    std::optional<Point> last_center) {
    const auto area = layout_area(areas, primary, last_center);
    if (!area) return std::unexpected(std::string(kNoMonitor));
    const Point centre = clamp_center(*area, last_center.value_or(default_center(*area)));
    const double s = scale(*area);
    const std::int64_t a = avatar_size(*area), h = avatar_half(*area);
    const std::int64_t left = std::int64_t{centre.x} - h, top = std::int64_t{centre.y} - h;
    const std::int64_t right = left + a, bottom = top + a;

    const auto panel_extent = [s](double logical, std::uint32_t limit) {
        // Capped at the work area yet at least 1: at scale 2.5 the height wants 1200 and becomes
        // 1080 on a 1080-pixel area.
        const std::int64_t wanted = std::max<std::int64_t>(1, round_away(s * logical));
        return static_cast<std::uint32_t>(
            std::min<std::int64_t>(wanted, std::max<std::int64_t>(1, limit)));
    };
    const std::uint32_t width = panel_extent(kPanelLogicalWidth, area->width);
    const std::uint32_t height = panel_extent(kPanelLogicalHeight, area->height);

    ExpandedLayout layout;
    layout.center = centre;
    layout.width = width;
    layout.height = height;
    std::int64_t corner_x = 0, corner_y = 0;
    const std::int64_t room_right = (std::int64_t{area->x} + area->width) - left;
    const std::int64_t room_left = right - area->x;
    // The panel opens towards the roomier side and shares the avatar's opposite edge; ties open to
    // the right, and downwards on the other axis. With the centre at x 1812 on 1920 pixels there
    // are 192 to the right and 1896 to the left, so the corner is 1896 - 380 = 1516.
    if (room_right < room_left) {
        corner_x = right - width;
        layout.horizontal = HorizontalAnchor::right;
    } else {
        corner_x = left;
        layout.horizontal = HorizontalAnchor::left;
    }
    const std::int64_t room_below = (std::int64_t{area->y} + area->height) - top;
    const std::int64_t room_above = bottom - area->y;
    if (room_below < room_above) {
        corner_y = bottom - height;
        layout.vertical = VerticalAnchor::bottom;
    } else {
        corner_y = top;
        layout.vertical = VerticalAnchor::top;
    }
    const auto clamp_corner = [](std::int64_t corner, std::int64_t origin, std::uint32_t extent,
                                 std::uint32_t panel) {
        if (corner < origin || panel > extent) return origin;
        // Even the roomier side can be too narrow: on 400 pixels with the avatar's left at 116,
        // the 380-pixel panel moves to 20. The anchor side stays as chosen.
        return std::min(corner, origin + std::int64_t{extent} - panel);
    };
    layout.corner = Point{saturate(clamp_corner(corner_x, area->x, area->width, width)),
                          saturate(clamp_corner(corner_y, area->y, area->height, height))};
    // Divided after the cap, so the logical size matches the physical one.
    layout.inner_size = shell::LogicalSize{width / s, height / s};
    // Records the avatar's centre, not the panel's, so opening the panel doesn't shift the
    // remembered place.
    layout.placement = placement_for(*area, centre);
    return layout;
}

std::expected<CollapsedLayout, std::string> moved_layout(const std::vector<MonitorArea>& areas,
                                                         const std::optional<MonitorArea>& primary,
                                                         Point corner) {
    auto nearest = nearest_area(areas, corner);
    if (!nearest) nearest = primary;
    if (!nearest) return std::unexpected(std::string(kNoMonitor));
    // A corner becomes a centre only with a monitor's scale, so the one nearest the corner
    // supplies the half size.
    const std::int64_t h = avatar_half(*nearest);
    const Point candidate{static_cast<std::int32_t>(std::min(std::int64_t{corner.x} + h, kMax)),
                          static_cast<std::int32_t>(std::min(std::int64_t{corner.y} + h, kMax))};
    MonitorArea area = *nearest;
    // The centre may already lie on the next monitor. With two 1920-pixel monitors side by side at
    // scale 1, corner x 1900 gives centre 1984, which is on the second and clamps to 2004. If no
    // area contains it, the nearest one stays.
    for (const auto& each : areas) {
        if (contains(each, candidate)) {
            area = each;
            break;
        }
    }
    const Point centre = clamp_center(area, candidate);
    return CollapsedLayout{centre, corner_of(area, centre), placement_for(area, centre)};
}

}  // namespace orvel::desktop_companion::geometry
