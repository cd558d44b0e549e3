#pragma once
// The setup step: wires every subsystem together once the framework's windows exist and before
// its event loop runs. Everything that can start a dictation (the endpoint, the hotkeys, the
// tray, the widget) is attached after the one Core exists.

#include <string>

#include "platform/app_bridge.h"
#include "platform/result.h"
#include "settings/settings.h"

namespace quillet::platform::qt {
class QtApp;
}

namespace quillet {

// Whether QUILLET_FORCE_SHOW_WIDGET is set (to anything, also to nothing); it is removed from the
// environment. Call before other threads exist, since it changes the environment.
bool take_force_show_widget();

// Fails only when the tray's menu cannot be built; the app's build then fails.
// `force_show_widget` is what take_force_show_widget answered at the start of the process.
Status app_setup(platform::qt::QtApp& app, bool force_show_widget);

// The widget at launch: `forced` makes the widget show even when hidden by the settings;
// without it the widget shows unless `widgetHidden`. Neither the setting nor the placement
// changes.
void show_widget_at_launch(platform::AppBridge& app, const Settings& settings, bool forced);

}  // namespace quillet
