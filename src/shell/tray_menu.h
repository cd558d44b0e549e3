#pragma once
// The tray icon and its five-item menu, built once by the setup step. A left click on the icon
// shows or hides the widget; the menu (right button) toggles dictation, opens the history and
// settings windows, or quits. What became of the icon is kept in the tray status.

#include <string>
#include <vector>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "platform/qt/tray.h"
#include "platform/result.h"

namespace quillet {

namespace platform::qt {
class QtApp;
}

// The menu, in its order: ids and texts.
const std::vector<platform::qt::TrayMenuItem>& tray_menu_items();

// Builds the menu and the icon. Fails only when the menu cannot be built; a missing icon image
// or an icon the framework refuses is reported through the tray status and standard error.
Status build_tray(platform::qt::QtApp& app);

// The menu's handler, by item id (exact comparison); unknown ids do nothing.
void on_tray_menu_event(platform::AppBridge& app, const std::string& item_id);

// The icon's handler: the release of a left click toggles the widget; every other event is
// ignored.
void on_tray_icon_event(const platform::qt::TrayIconEvent& event);

// Starts `toggle_dictation` as a detached task; its reply is dropped.
void spawn_toggle_from_tray(CoreHandle core);

}  // namespace quillet
