#pragma once
// The circle widget grown beyond its orb for one of three surfaces (a ring around the orb, the
// transcript's preview, a panel) and shrunk back. The back end owns the window's size and place:
// it grows the window from the orb toward the middle of the work area, keeps it inside the work
// area and remembers, in the Core's WidgetExpansion, how to get back to the orb. The pill never
// grows.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/widget_expansion.h"
#include "platform/app_bridge.h"
#include "platform/result.h"
#include "settings/settings.h"
#include "widget/widget_placement.h"

namespace quillet {

class Core;

// "ring", "preview", "panel".
std::string_view to_word(WidgetSurface surface);
std::optional<WidgetSurface> widget_surface_from_word(std::string_view word);

// The surface's logical size: ring 112 × 112, panel 420 × 330, preview 420 wide and as tall as
// the preview's lines (font 10..22 px, 1..10 lines) plus its frame.
LogicalSize expanded_size(const Settings& settings, WidgetSurface surface);

struct FittedExpansion {
  platform::PhysicalPoint position;  // the expanded window's, clamped into the work area
  platform::PhysicalPoint shift;     // from the orb, before the clamp
  bool anchor_right = false;         // the orb's centre lies right of the work area's centre
  bool anchor_bottom = false;        // ... below it
  bool operator==(const FittedExpansion&) const = default;
};

// Where the expanded window goes: the ring grows evenly around the orb; the preview and the
// panel grow leftwards from an orb on the right half and upwards from one on the lower half.
FittedExpansion fit_expansion(platform::PhysicalPoint orb, PhysicalSize orb_size,
                              PhysicalSize expanded, const platform::PhysicalRect& work_area,
                              bool ring);

// {"anchorBottom":…,"anchorRight":…,"expanded":true,"surface":…}
nlohmann::json expansion_payload(const WidgetExpansion& expansion);

// Whether the widget lets the mouse through to what lies beneath; a failure is only noted.
void set_click_through(platform::AppBridge& app, bool on);

// The page command widget_expand; no surface means the ring. Answers the expansion payload,
// {"expanded":false} for the pill, {"expanded":false,"note":"the widget is hidden"}; fails with
// "unknown widget surface: {}", "no widget window", "no monitor" or the framework's text when the
// window's position or scale factor cannot be read.
Result<nlohmann::json> widget_expand(Core& core, const std::optional<std::string>& surface);

// The page command widget_collapse: {"collapsed":true,"cursorInside":true|false|null} or
// {"collapsed":false,"note":"already collapsed"}; fails with "no widget window" or the
// framework's text when the window's position cannot be read (the widget then stays expanded).
Result<nlohmann::json> widget_collapse(Core& core);

}  // namespace quillet
