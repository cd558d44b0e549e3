/*
 * Grows the circle widget's window into a ring, preview or panel and brings it back to the orb.
 * widget_expand finds the orb's physical position, lets fit_expansion choose a place in the work
 * area, resizes the window and stores in the Core the offset from the window's corner to the orb.
 * widget_collapse takes that record, adds the offset to the window's position at that moment and
 * so finds the orb again even after the window has moved. While a record is stored, the window's
 * own position must not be read as the orb's.
 */
#include "widget/widget_expand.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/core.h"
#include "platform/log.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {

namespace {

using nlohmann::json;
using platform::PhysicalPoint;

// The orb's size, whatever the style: only the circle expands.
constexpr LogicalSize ORB{64, 64};

}  // namespace

// The return after the switch covers a value outside the enumeration, which then reads as the
// ring.
std::string_view to_word(WidgetSurface surface) {
  switch (surface) {
    case WidgetSurface::ring:
      return "ring";
    case WidgetSurface::preview:
      return "preview";
    case WidgetSurface::panel:
      return "panel";
  }
  return "ring";
}

// Compares with to_word's own output, so the two directions cannot drift apart; a new surface must
// also join this list. The match is exact, case included.
std::optional<WidgetSurface> widget_surface_from_word(std::string_view word) {
  for (const auto surface : {WidgetSurface::ring, WidgetSurface::preview, WidgetSurface::panel}) {
    if (word == to_word(surface)) {
      return surface;
    }
  }
  return std::nullopt;
}

LogicalSize expanded_size(const Settings& settings, WidgetSurface surface) {
  switch (surface) {
    case WidgetSurface::ring:
      return {112, 112};
    case WidgetSurface::panel:
      return {420, 330};
    case WidgetSurface::preview:
      break;
  }
  const double font = std::clamp<std::uint32_t>(settings.previewFontPx, 10, 22);
  const double lines = std::clamp<std::uint32_t>(settings.previewMaxLines, 1, 10);
  // The line height is rounded up before it is multiplied, so every line gets whole pixels: font
  // 14 and 4 lines give 20.3, then 21, then 84, and 139 with the 55 added.
  return {420, std::ceil(font * 1.45) * lines + 55};
}

// All arguments are physical pixels. Example: a 64 × 64 orb at (1800, 900) in a 1920 × 1080 area
// at the origin, growing to 420 × 139, has its centre at (1832, 932), right of 960 and below 540.
// Both anchors are set, the shift is (356, 75) and the window goes to (1444, 825), so its right
// and bottom edges stay on the orb's, at 1864 and 964.
FittedExpansion fit_expansion(PhysicalPoint orb, PhysicalSize orb_size, PhysicalSize expanded,
                              const platform::PhysicalRect& work_area, bool ring) {
  // Halves round toward zero, as integer division does.
  const std::int64_t orb_cx = std::int64_t{orb.x} + orb_size.width / 2;
  const std::int64_t orb_cy = std::int64_t{orb.y} + orb_size.height / 2;
  const std::int64_t area_cx = std::int64_t{work_area.x} + work_area.width / 2;
  const std::int64_t area_cy = std::int64_t{work_area.y} + work_area.height / 2;

  FittedExpansion out;
  // The comparison is strict: an orb centred exactly on the area grows rightwards and downwards.
  out.anchor_right = orb_cx > area_cx;
  out.anchor_bottom = orb_cy > area_cy;
  const std::int32_t grow_x = saturate_px(std::int64_t{expanded.width} - orb_size.width);
  const std::int32_t grow_y = saturate_px(std::int64_t{expanded.height} - orb_size.height);
  if (ring) {
    // Half the growth goes to each side: from 64 to 112 the window starts 24 pixels before the
    // orb.
    out.shift = {grow_x / 2, grow_y / 2};
  } else {
    out.shift = {out.anchor_right ? grow_x : 0, out.anchor_bottom ? grow_y : 0};
  }
  const PhysicalPoint proposed{saturate_px(std::int64_t{orb.x} - out.shift.x),
                               saturate_px(std::int64_t{orb.y} - out.shift.y)};
  // Near an edge the clamp moves the window away from the proposed place, so shift no longer tells
  // where the orb lies in it. A ring for an orb at (0, 0) is proposed at (-24, -24) and lands on
  // (0, 0).
  out.position = clamp_into(proposed, expanded, work_area);
  return out;
}

json expansion_payload(const WidgetExpansion& expansion) {
  return {{"anchorBottom", expansion.anchorBottom},
          {"anchorRight", expansion.anchorRight},
          {"expanded", true},
          {"surface", to_word(expansion.surface)}};
}

void set_click_through(platform::AppBridge& app, bool on) {
  if (auto set = app.set_ignore_cursor_events(WIDGET_WINDOW, on); !set) {
    platform::log_line(fmt::format("set_ignore_cursor_events({}): {}", on, set.error()));
  }
}

Result<json> widget_expand(Core& core, const std::optional<std::string>& surface_word) {
  const std::string word = surface_word.value_or("ring");
  const auto surface = widget_surface_from_word(word);
  if (!surface) {
    return make_error(fmt::format("unknown widget surface: {}", word));
  }
  // Tested before the window is looked up, so a pill gets this answer even when there is no
  // window.
  if (core.read_settings([](const Settings& s) { return s.widgetStyle; }) == WidgetStyle::pill) {
    return json{{"expanded", false}};
  }
  platform::AppBridge& app = *core.app;
  if (!app.window_exists(WIDGET_WINDOW)) {
    return make_error("no widget window");
  }
  // A question that cannot be answered counts as visible.
  if (const auto visible = app.window_visible(WIDGET_WINDOW); visible && !*visible) {
    return json{{"expanded", false}, {"note", "the widget is hidden"}};
  }
  const std::optional<WidgetExpansion> current = core.widget_expansion();
  // Asking again for the surface already open answers from the record and leaves the window alone.
  if (current && current->surface == *surface) {
    return expansion_payload(*current);
  }
  const auto area = widget_monitor(app);
  if (!area) {
    return make_error("no monitor");
  }
  const auto window = app.window_position(WIDGET_WINDOW);
  if (!window) {
    return make_error(window.error());
  }
  const auto scale = app.window_scale_factor(WIDGET_WINDOW);
  if (!scale) {
    return make_error(scale.error());
  }
  // From another surface the orb is found through that surface's offset, not its window.
  PhysicalPoint orb = *window;
  if (current) {
    orb = {saturate_px(std::int64_t{window->x} + current->offset_x),
           saturate_px(std::int64_t{window->y} + current->offset_y)};
  }
  LogicalSize logical =
      core.read_settings([&](const Settings& s) { return expanded_size(s, *surface); });
  // A surface larger than the work area (the panel at 2x on a small screen) would push the orb
  // past its edge: it is cut to the area, and its page lays out in what is left.
  logical.width = std::min(logical.width, area->width / *scale);
  // Work area and scale are physical, the window's size logical, hence the division: a panel 330
  // high needs 660 pixels at 2x, and an area 600 high cuts it to 300 logical.
  logical.height = std::min(logical.height, area->height / *scale);
  const FittedExpansion fitted =
      fit_expansion(orb, physical_size(ORB, *scale), physical_size(logical, *scale), *area,
                    *surface == WidgetSurface::ring);
  size_and_place_widget(app, logical, fitted.position);

  WidgetExpansion record;
  // Measured from the clamped position and not from fitted.shift, since widget_collapse adds this
  // offset to the window's real place.
  record.offset_x = saturate_px(std::int64_t{orb.x} - fitted.position.x);
  record.offset_y = saturate_px(std::int64_t{orb.y} - fitted.position.y);
  record.surface = *surface;
  record.anchorRight = fitted.anchor_right;
  record.anchorBottom = fitted.anchor_bottom;
  // Replaces the record of any surface open before; its offsets have already been used above to
  // find the orb.
  core.set_widget_expansion(record);
  // Only the preview lets the mouse through: it shows text, nothing to click.
  set_click_through(app, *surface == WidgetSurface::preview);
  return expansion_payload(record);
}

Result<json> widget_collapse(Core& core) {
  platform::AppBridge& app = *core.app;
  if (!app.window_exists(WIDGET_WINDOW)) {
    return make_error("no widget window");
  }
  // Comes before the record is looked at, so even a collapse that finds nothing to undo leaves a
  // widget that takes the mouse.
  set_click_through(app, false);
  const std::optional<WidgetExpansion> record = core.take_widget_expansion();
  if (!record) {
    return json{{"collapsed", false}, {"note", "already collapsed"}};
  }
  const LogicalSize size =
      core.read_settings([](const Settings& s) { return collapsed_size(s.widgetStyle); });
  const auto window = app.window_position(WIDGET_WINDOW);
  if (!window) {
    // Without the window's place the way back to the orb would be lost and the large window
    // left behind as if collapsed; keep the expansion so that a later collapse can finish it.
    core.set_widget_expansion(record);
    set_click_through(app, record->surface == WidgetSurface::preview);
    return make_error(window.error());
  }
  const PhysicalPoint orb{saturate_px(std::int64_t{window->x} + record->offset_x),
                          saturate_px(std::int64_t{window->y} + record->offset_y)};
  size_and_place_widget(app, size, orb);

  // Only the pointer test below uses this scale; an unreadable one counts as 1.0 and does not fail
  // a collapse that is already done.
  const double s = app.window_scale_factor(WIDGET_WINDOW).value_or(1.0);
  // Stays null when the pointer cannot be read, so that the page can tell "unknown" from
  // "outside".
  json inside = nullptr;
  if (const auto pointer = app.cursor_position()) {
    const double px = pointer->x;
    const double py = pointer->y;
    // The size is logical and is scaled to match the physical pointer. The right and bottom edges
    // are outside: an orb at x 100 and scale 1.5 covers 100 up to, but not including, 196.
    inside =
        px >= orb.x && py >= orb.y && px < orb.x + size.width * s && py < orb.y + size.height * s;
  }
  return json{{"collapsed", true}, {"cursorInside", inside}};
}

}  // namespace quillet
