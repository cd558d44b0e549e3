// The widget's placement and expansion worked out from numbers alone: corners and margins at
// fractional scales, saved positions clamped into their monitor, the surfaces' sizes and where
// an expanded window goes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "widget/widget_expand.h"
#include "widget/widget_placement.h"

namespace quillet {
namespace {

using platform::MonitorInfo;
using platform::PhysicalPoint;
using platform::PhysicalRect;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Rectangles here are x, y, width, height. The work area keeps the monitor's full width but leaves
// the bottom 48 of its 1080 rows out, so its centre is (960, 516), the point the anchoring cases
// below turn on.
const PhysicalRect WORK_AREA{0, 0, 1920, 1032};

// Converting a NaN or an out-of-range double straight to an integer is undefined in C++, so those
// inputs need an answer before the cast: NaN becomes 0, and 1e12 or an infinity stops at the
// nearer 32-bit limit. Truncation goes toward zero, so -26.99 gives -26 and not -27.
TEST(WidgetPixels, RealValuesTruncateTowardZeroAndSaturate) {
  const struct {
    double value;
    std::int32_t px;
  } cases[] = {
      {26.4, 26},       {26.99, 26},         {-26.99, -26},
      {0.0, 0},         {std::nan(""), 0},   {1e12, I32_MAX},
      {-1e12, I32_MIN}, {INFINITY, I32_MAX}, {-INFINITY, I32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_px(c.value), c.px) << c.value;
  }
  // The limit is widened to 64 bits before 5 is added; in 32 bits the sum would itself overflow
  // before saturate_px saw it.
  EXPECT_EQ(saturate_px(std::int64_t{I32_MAX} + 5), I32_MAX);
  EXPECT_EQ(saturate_px(std::int64_t{I32_MIN} - 5), I32_MIN);
}

// Width and height are cut separately, never rounded up: a pill of 340 by 84 at 1.1 is 374 by
// 92.4, which gives 92. The circle is 64 across, so 1.25 makes it exactly 80.
TEST(WidgetPlacement, CollapsedSizesScaleByTruncation) {
  EXPECT_EQ(physical_size(collapsed_size(WidgetStyle::circle), 1.25), (PhysicalSize{80, 80}));
  EXPECT_EQ(physical_size(collapsed_size(WidgetStyle::pill), 1.5), (PhysicalSize{510, 126}));
  EXPECT_EQ(physical_size(collapsed_size(WidgetStyle::pill), 1.1), (PhysicalSize{374, 92}));
}

struct PlacementCase {
  std::string name;
  Settings settings;
  WidgetScreen screen;
  std::optional<PhysicalPoint> expected;
};

// A saved position counts when both x and y are set. Leaving either out, as the case with x alone
// at 300 does, falls back to the corner and margin.
Settings with(WidgetCorner corner, std::int32_t margin, WidgetStyle style = WidgetStyle::circle,
              std::optional<std::int32_t> x = {}, std::optional<std::int32_t> y = {}) {
  Settings s;
  s.widgetCorner = corner;
  s.widgetMargin = margin;
  s.widgetStyle = style;
  s.widgetX = x;
  s.widgetY = y;
  return s;
}

// The default nullopt for the monitors means the list could not be read, which differs from an
// empty vector, a list read with nothing in it. In both situations a saved position is clamped
// into `area`, the work area of the widget's own monitor.
WidgetScreen on(PhysicalRect area, double scale,
                std::optional<std::vector<MonitorInfo>> monitors = std::nullopt) {
  return {scale, std::move(monitors), area};
}

// Corner cases subtract the scaled size and margin from the far edges: at 1.25 the circle is 80
// and the margin 30, so x is 1920 - 80 - 30 = 1810 and y is 1032 - 80 - 30 = 922. Saved positions
// ignore the margin and are just clamped, so 5000 becomes 1920 - 64 = 1856.
TEST(WidgetPlacement, CornersSavedPositionsAndMonitors) {
  const MonitorInfo left{{0, 0, 1920, 1080}, WORK_AREA, 1.0};
  // The work area starts 40 rows below the monitor's top, so a point such as (4470, 10) lies on
  // this monitor yet outside its work area. It is matched by the full bounds and then clamped to y
  // 40.
  const MonitorInfo right{{1920, 0, 2560, 1440}, {1920, 40, 2560, 1400}, 1.0};
  // When the widget is larger than the area, the upper limit falls below the lower one: a 340 wide
  // pill in 300 gives -40 against 0. The left and top edges must win then, which a plain
  // std::clamp does not promise for crossed limits.
  const std::vector<PlacementCase> cases{
      {"circle bottom-right at 1.25", with(WidgetCorner::bottom_right, 24), on(WORK_AREA, 1.25),
       PhysicalPoint{1810, 922}},
      {"margin 24 at 1.1 is 26, not 27", with(WidgetCorner::top_left, 24), on(WORK_AREA, 1.1),
       PhysicalPoint{26, 26}},
      {"pill bottom-left at 1.5", with(WidgetCorner::bottom_left, 24, WidgetStyle::pill),
       on(WORK_AREA, 1.5), PhysicalPoint{36, 1032 - 126 - 36}},
      {"top-right of an offset work area", with(WidgetCorner::top_right, 10),
       on({100, 30, 800, 600}, 1.0), PhysicalPoint{100 + 800 - 64 - 10, 40}},
      {"a negative margin reaches past the edge", with(WidgetCorner::top_left, -8),
       on(WORK_AREA, 1.0), PhysicalPoint{-8, -8}},
      {"a huge margin saturates instead of wrapping", with(WidgetCorner::top_left, I32_MAX),
       on({10, 10, 100, 100}, 1.5), PhysicalPoint{I32_MAX, I32_MAX}},
      {"only widgetX: corner placement",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 300), on(WORK_AREA, 1.0),
       PhysicalPoint{1832, 944}},
      {"a saved position on no monitor is clamped into the widget's work area",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 5000, 300),
       on(WORK_AREA, 1.0, std::vector{left}), PhysicalPoint{1856, 300}},
      {"a saved position inside the work area is kept",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 700, 20),
       on(WORK_AREA, 1.0, std::vector{left}), PhysicalPoint{700, 20}},
      {"a saved position goes to its own monitor's work area, sized at the window's scale",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 4470, 10),
       on(WORK_AREA, 1.25, std::vector{left, right}), PhysicalPoint{1920 + 2560 - 80, 40}},
      {"the first listed monitor holding the point wins",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 1919, 1079),
       on(WORK_AREA, 1.0, std::vector{left, right}), PhysicalPoint{1856, 968}},
      {"the monitor list unreadable: the widget's work area",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::circle, 2000, 100),
       on(WORK_AREA, 1.0, std::nullopt), PhysicalPoint{1856, 100}},
      {"a widget wider than the work area sits on its left edge",
       with(WidgetCorner::bottom_right, 24, WidgetStyle::pill, 50, 50),
       on({0, 0, 300, 60}, 1.0, std::vector<MonitorInfo>{}), PhysicalPoint{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widget_position(c.settings, c.screen), c.expected);
  }
}

// Without any work area there is nothing to clamp into, so even a complete saved position yields
// no answer and the caller has to leave the window where it is.
TEST(WidgetPlacement, NoMonitorGivesNoPosition) {
  const WidgetScreen nothing{1.0, std::vector<MonitorInfo>{}, std::nullopt};
  EXPECT_EQ(widget_position(with(WidgetCorner::top_left, 24), nothing), std::nullopt);
  EXPECT_EQ(widget_position(with(WidgetCorner::top_left, 24, WidgetStyle::circle, 10, 10), nothing),
            std::nullopt);
}

// The preview's height is its line count times the line height, plus a fixed 55; its width stays
// 420. The default 112 therefore leaves 57 for text.
TEST(WidgetExpansionGeometry, SurfaceSizes) {
  const auto preview = [](std::uint32_t font, std::uint32_t lines) {
    Settings s;
    s.previewFontPx = font;
    s.previewMaxLines = lines;
    return expanded_size(s, WidgetSurface::preview);
  };
  EXPECT_EQ(expanded_size(Settings{}, WidgetSurface::ring), (LogicalSize{112, 112}));
  EXPECT_EQ(expanded_size(Settings{}, WidgetSurface::panel), (LogicalSize{420, 330}));
  EXPECT_EQ(expanded_size(Settings{}, WidgetSurface::preview), (LogicalSize{420, 112}));
  // Line heights 19, 29, 32; the font and the lines are held to 10..22 and 1..10.
  EXPECT_EQ(preview(20, 1).height, 29 + 55);
  EXPECT_EQ(preview(22, 2).height, 2 * 32 + 55);
  // Both values are raised to their lower limits, font 4 to 10 and 0 lines to 1, so the result is
  // one line of 15 plus 55, which is 70.
  EXPECT_EQ(preview(4, 0).height, 15 + 55);
  EXPECT_EQ(preview(99, 40).height, 10 * 32 + 55);
}

// Every surface must survive the trip to its word and back. Matching is exact, so a capital letter
// or an empty word gives no surface instead of a default.
TEST(WidgetExpansionGeometry, SurfaceWords) {
  for (const auto s : {WidgetSurface::ring, WidgetSurface::preview, WidgetSurface::panel}) {
    EXPECT_EQ(widget_surface_from_word(to_word(s)), s);
  }
  EXPECT_EQ(widget_surface_from_word("Ring"), std::nullopt);
  EXPECT_EQ(widget_surface_from_word(""), std::nullopt);
}

// A ring is centred on the orb; other surfaces share the orb's corner on the side they are
// anchored to. An orb centre strictly past the work area's centre anchors right or bottom. For the
// panel, 1810 + 80 - 525 = 1365, and the orb then sits 1810 - 1365 = 445 inside it. The returned
// offset is the one before clamping: the ring at the right edge moves from 1832 to 1808 but still
// reports 24.
TEST(WidgetExpansionGeometry, FitsTheExpandedWindowIntoTheWorkArea) {
  const struct {
    std::string name;
    PhysicalPoint orb;
    PhysicalSize orb_size;
    PhysicalSize expanded;
    bool ring;
    FittedExpansion expected;
  } cases[] = {
      {"ring around a centred-right orb",
       {1000, 500},
       {64, 64},
       {112, 112},
       true,
       {{976, 476}, {24, 24}, true, true}},
      {"panel at 1.25 from the bottom-right orb",
       {1810, 922},
       {80, 80},
       {525, 412},
       false,
       {{1365, 590}, {445, 332}, true, true}},
      {"preview from the top-left orb grows right and down",
       {24, 24},
       {64, 64},
       {420, 112},
       false,
       {{24, 24}, {0, 0}, false, false}},
      {"ring at the right edge is clamped",
       {1856, 500},
       {64, 64},
       {112, 112},
       true,
       {{1808, 476}, {24, 24}, true, true}},
      {"the centre itself anchors neither way",
       {928, 484},
       {64, 64},
       {420, 330},
       false,
       {{928, 484}, {0, 0}, false, false}},
      {"a surface larger than the work area sits on its top-left",
       {10, 10},
       {64, 64},
       {4000, 2000},
       false,
       {{0, 0}, {0, 0}, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_expansion(c.orb, c.orb_size, c.expanded, WORK_AREA, c.ring), c.expected);
  }
}

}  // namespace
}  // namespace quillet
