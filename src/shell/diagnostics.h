#pragma once
// What the program sees, for the user and for a problem report. `diagnostics` is a raw snapshot
// of the running instance (its windows, the status object, a few settings that explain odd
// behaviour, the history's size, where the setup log lies), copied whole by the settings page.
// `diagnostics_report` is a fixed report on the machine and the set-up (version, system,
// processor and memory, the active model, hotkeys, tray, control endpoint, paste method,
// microphone, folders, the desktop session), which the page turns into labelled rows. Neither
// fails: what cannot be read shows in the answer itself. Both run on the window thread and take
// each lock only for a copy.

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "settings/settings.h"

namespace quillet {

// {"autoPaste","busySeconds","historyEntries","hotkey","logPath","pid","status","wayland",
//  "widgetHidden","widgetHotkey","windows":[{"exists","label","visible"} × 3]}.
nlohmann::json diagnostics(platform::AppBridge& app, const Core& core);

// {"activeModel","appVersion","cpu","hotkeys","inputDevice","loopback","modelsDir","os","paste",
//  "session":{"audioServer","captureAllowed","displayServer","note"},"settingsDir","tray"}, built
// from this copy of the live settings. "wayland" here and in the status object come from the same
// session facts (platform/session.h).
nlohmann::json diagnostics_report(const Settings& settings);

}  // namespace quillet
