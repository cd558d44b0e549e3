#pragma once
// The widget's expanded form. Only the shell's widget commands change it; the core keeps it so
// that showing the widget again knows whether to lay it out afresh.

#include <cstdint>

namespace quillet {

enum class WidgetSurface : std::uint8_t { ring, preview, panel };

// Present while the widget is expanded; absent while it is the collapsed orb.
struct WidgetExpansion {
  std::int32_t offset_x = 0;  // from the window's position back to the orb's
  std::int32_t offset_y = 0;
  WidgetSurface surface = WidgetSurface::ring;
  bool anchorRight = false;
  bool anchorBottom = false;

  bool operator==(const WidgetExpansion&) const = default;
};

}  // namespace quillet
