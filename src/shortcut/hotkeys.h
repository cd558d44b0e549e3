#pragma once
// The two system-wide hotkeys: the dictation hotkey (`shortcut`) and the optional widget hotkey
// (`widgetShortcut`). Bound once at start-up; every press of either reaches one handler, which
// tells them apart by the live settings.

#include <string>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "settings/settings.h"

namespace quillet {

// A sandboxed run: QUILLET_SKIP_HOTKEY is exactly "1" ("true", "01" or " 1" are not).
bool hotkeys_skipped();

// Registers both hotkeys and stores how each went in the hotkey status pair; a refusal is
// logged, never fatal. Registers nothing in a sandboxed run. Call on the window thread, after
// the Core is registered.
void bind_startup_hotkeys(platform::AppBridge& app, const Settings& settings);

// The global-shortcut handler: on a press (never a release), toggles the widget when the press
// is the widget hotkey's, else starts a dictation toggle. Does nothing before the Core exists.
void on_global_shortcut(const std::string& accelerator, bool pressed);

// on_global_shortcut in the form the framework installs.
platform::HotkeyHandler global_shortcut_handler();

// Starts `toggle_dictation` as a detached task; its reply is dropped (the widget shows the
// outcome through the state events).
void spawn_toggle_from_hotkey(CoreHandle core);

}  // namespace quillet
