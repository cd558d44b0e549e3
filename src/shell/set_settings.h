#pragma once
// Replacing the whole settings record from the settings page. One call checks the two shortcut
// texts, registers the hotkeys afresh (going back to the previous pair when the new ones cannot
// be had), stores the hotkey status texts, saves "settings.json", replaces the live copy and then
// applies what needs an action: the clean-up model let go, the widget laid out and told, the
// widget hidden or shown, a new speech model preloaded, kept recordings pruned again.
//
// The widget's position always stays the back end's, and `widgetHidden` counts only when the
// page changed it. Calls run one at a time: two overlapping saves must not leave hotkeys
// registered that belong to neither saved record.

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "platform/result.h"
#include "settings/settings.h"

namespace quillet {

// {"hotkeyNote","hotkeyOk":false,"ok":false,"shortcut","widgetShortcut"}: a refused shortcut,
// with the previous texts.
nlohmann::json settings_rejected_reply(std::string message, const std::string& previous_shortcut,
                                       const std::string& previous_widget_shortcut);

// {"audioDropped","hotkeyNote","hotkeyOk","ok":true,"shortcut","widgetShortcut"} once saved, or
// the refusal above. Fails with the save's text, leaving the live copy and the file as they were.
// Blocks for the hotkey registration and the file writes: call it off the window thread.
Result<nlohmann::json> set_settings(platform::AppBridge& app, Core& core, Settings new_settings);

}  // namespace quillet
