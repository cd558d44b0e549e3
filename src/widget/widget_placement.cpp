/*
 * Computes the collapsed widget's place from the settings and a WidgetScreen, without calling a
 * window. A complete saved position comes first, the chosen corner otherwise. Sizes go through
 * physical_size before they meet positions or areas, and pixel sums are made in 64 bits and then
 * held to the 32-bit range by saturate_px.
 */
#include "widget/widget_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet {

namespace {

using platform::PhysicalPoint;
using platform::PhysicalRect;

constexpr std::int32_t PX_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t PX_MAX = std::numeric_limits<std::int32_t>::max();

// The right and bottom edges are excluded, so a point on the seam of two adjoining monitors lies
// on just one of them.
bool contains(const PhysicalRect& r, PhysicalPoint p) {
  const std::int64_t x = r.x;
  const std::int64_t y = r.y;
  return x <= p.x && p.x < x + r.width && y <= p.y && p.y < y + r.height;
}

std::int32_t clamp_axis(std::int32_t v, std::int32_t start, std::int32_t length,
                        std::int32_t extent) {
  // The max keeps last from falling below start, which std::clamp requires. With start 0 and
  // length 1920, an extent of 340 gives 1580, and one of 2000 gives 0 instead of -80.
  const std::int32_t last = std::max(start, saturate_px(std::int64_t{start} + length - extent));
  return std::clamp(v, start, last);
}

}  // namespace

std::int32_t truncate_px(double value) {
  // NaN and out-of-range values must be caught before the cast, whose result would be undefined
  // for them.
  if (std::isnan(value)) {
    return 0;
  }
  if (value <= static_cast<double>(PX_MIN)) {
    return PX_MIN;
  }
  if (value >= static_cast<double>(PX_MAX)) {
    return PX_MAX;
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t saturate_px(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, PX_MIN, PX_MAX));
}

LogicalSize collapsed_size(WidgetStyle style) {
  return style == WidgetStyle::pill ? LogicalSize{340, 84} : LogicalSize{64, 64};
}

PhysicalSize physical_size(LogicalSize size, double scale_factor) {
  return {truncate_px(size.width * scale_factor), truncate_px(size.height * scale_factor)};
}

PhysicalPoint clamp_into(PhysicalPoint position, PhysicalSize size, const PhysicalRect& area) {
  return {clamp_axis(position.x, area.x, area.width, size.width),
          clamp_axis(position.y, area.y, area.height, size.height)};
}

std::optional<PhysicalPoint> widget_position(const Settings& settings, const WidgetScreen& screen) {
  const double s = screen.scale_factor;
  const PhysicalSize size = physical_size(collapsed_size(settings.widgetStyle), s);

  // One coordinate alone is not a position; the corner is used then.
  if (settings.widgetX && settings.widgetY) {
    const PhysicalPoint saved{*settings.widgetX, *settings.widgetY};
    // The monitor the position lies on, even when the window is on another one now.
    std::optional<PhysicalRect> area;
    if (screen.monitors) {
      for (const auto& m : *screen.monitors) {
        // Tests the whole monitor, so a position under a taskbar still finds its monitor and is
        // then clamped into that monitor's work area.
        if (contains(m.bounds, saved)) {
          area = m.work_area;
          break;
        }
      }
    }
    if (!area) {
      // A position on no listed monitor, as after one was unplugged, is pulled into the widget's
      // present work area.
      area = screen.work_area;
    }
    if (!area) {
      return std::nullopt;
    }
    return clamp_into(saved, size, *area);
  }

  if (!screen.work_area) {
    return std::nullopt;
  }
  const PhysicalRect& a = *screen.work_area;
  const std::int64_t margin = truncate_px(settings.widgetMargin * s);
  const bool left = settings.widgetCorner == WidgetCorner::top_left ||
                    settings.widgetCorner == WidgetCorner::bottom_left;
  const bool top = settings.widgetCorner == WidgetCorner::top_left ||
                   settings.widgetCorner == WidgetCorner::top_right;
  // From the right the widget's own width counts too: area 1920, width 64 and margin 20 give 1836.
  const std::int64_t x =
      left ? std::int64_t{a.x} + margin : std::int64_t{a.x} + a.width - size.width - margin;
  const std::int64_t y =
      top ? std::int64_t{a.y} + margin : std::int64_t{a.y} + a.height - size.height - margin;
  return PhysicalPoint{saturate_px(x), saturate_px(y)};
}

}  // namespace quillet
