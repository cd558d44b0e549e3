#pragma once
// The collapsed widget's size and place, showing, hiding and toggling it, and the settings that
// follow what the user does with it: `widgetHidden` and the dragged position `widgetX`/`widgetY`.
// Window operations that fail are ignored unless said otherwise: the widget stays usable where
// it is.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/app_bridge.h"
#include "platform/result.h"
#include "settings/settings.h"
#include "widget/widget_placement.h"

namespace quillet {

class Core;

// What the windowing layer says about the widget window right now (scale 1.0 when unreadable).
WidgetScreen widget_screen(platform::AppBridge& app);
// The work area of the widget's monitor, else of the primary monitor; none without either.
std::optional<platform::PhysicalRect> widget_monitor(platform::AppBridge& app);
// The collapsed widget's position for these settings; moves nothing.
std::optional<platform::PhysicalPoint> widget_geometry(platform::AppBridge& app,
                                                       const Settings& settings);
// Moves an existing widget to its computed position; its size is left alone.
void place_widget(platform::AppBridge& app, const Settings& settings);
// Sets the widget's logical size, then moves it when a position is given.
void size_and_place_widget(platform::AppBridge& app, LogicalSize size,
                           std::optional<platform::PhysicalPoint> position);

// Collapses the widget and lays it out afresh: not click-through, the style's size, its computed
// place (the size is set even when no place can be computed). Reaches the Core through the
// managed state; the second form is given it (or none).
void apply_widget_layout(platform::AppBridge& app, const Settings& settings);
void apply_widget_layout(platform::AppBridge& app, const Settings& settings, Core* core);

// Shows the widget (building it again when lost) and places it when collapsed. Unless quiet it
// also clears `widgetHidden`. {"ok":true,"rebuilt":…,"visible":true} or {"error":…,"ok":false}.
nlohmann::json show_widget(Core& core, bool quiet);
// Collapses and hides the widget and tells its page ("ql-widget-reset"); `widgetHidden` stays.
void hide_widget(Core& core);
// hide_widget, then `widgetHidden` saved true: {"ok":true,"visible":false} or the save's
// {"error":…,"ok":false} (the widget is hidden either way).
nlohmann::json widget_hide(Core& core);
// Hides a widget that reports itself visible and shows any other (not quiet).
nlohmann::json widget_toggle_visibility(Core& core);

// Stores and saves `widgetHidden`; nothing is saved when it already has the value. A failed save
// keeps the live settings as they were, so memory and file agree.
Status set_widget_hidden(Core& core, bool hidden);
// The page command after a drag: the window's own position when it can be read, else (x, y),
// taken back to the collapsed widget's position, saved as `widgetX`/`widgetY`. The window does
// not move. Fails with the save's text, keeping the live settings.
Status save_widget_position(Core& core, std::int32_t x, std::int32_t y);
// Clears the saved position and moves the widget to its corner; a failed save moves nothing.
Status reset_widget_position(Core& core);
// A window position as the collapsed widget's: the stored offset added while expanded.
platform::PhysicalPoint collapsed_widget_position(Core& core, platform::PhysicalPoint position);

}  // namespace quillet
