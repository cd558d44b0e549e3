#pragma once
// Where the collapsed widget goes, worked out from numbers alone so that it can be checked
// without a window. Positions, monitor bounds and work areas are physical pixels; sizes handed to
// the window are logical pixels, and the widget's scale factor converts between the two.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/app_bridge.h"
#include "settings/settings.h"

namespace quillet {

// A real pixel value as a pixel: truncated toward zero, held to the 32-bit range, NaN as 0.
std::int32_t truncate_px(double value);
// A sum of pixel values, held to the 32-bit range: a huge margin or offset must not wrap the
// widget to the far side of the screen.
std::int32_t saturate_px(std::int64_t value);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// The collapsed widget: circle 64 × 64, pill 340 × 84.
LogicalSize collapsed_size(WidgetStyle style);
PhysicalSize physical_size(LogicalSize size, double scale_factor);

// Keeps a window of this size inside the area; where it cannot fit, its top-left corner sits on
// the area's top-left corner.
platform::PhysicalPoint clamp_into(platform::PhysicalPoint position, PhysicalSize size,
                                   const platform::PhysicalRect& area);

// What the windowing layer says about the widget's surroundings.
struct WidgetScreen {
  double scale_factor = 1.0;
  // Every monitor in the order listed; none when the list cannot be read.
  std::optional<std::vector<platform::MonitorInfo>> monitors;
  // The work area of the widget's monitor, or else of the primary monitor; none without either.
  std::optional<platform::PhysicalRect> work_area;
};

// The collapsed widget's top-left corner: the saved position (both `widgetX` and `widgetY`)
// clamped into the work area of the monitor it lies on, or the chosen corner of the widget's
// work area at the margin. None when no monitor is known.
std::optional<platform::PhysicalPoint> widget_position(const Settings& settings,
                                                       const WidgetScreen& screen);

}  // namespace quillet
