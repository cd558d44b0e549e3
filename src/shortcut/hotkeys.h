#pragma once
// The two system-wide hotkeys: the dictation hotkey (`shortcut`) and the optional widget hotkey
// (`widgetShortcut`). Bound once at start-up; every press of either reaches one handler, which
// tells them apart by the live settings.

#include <string>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "platform/hotkey_report.h"
#include "settings/settings.h"

namespace quillet {

// A sandboxed run: QUILLET_SKIP_HOTKEY is exactly "1" ("true", "01" or " 1" are not).
bool hotkeys_skipped();

// Registers both hotkeys and stores how each went in the hotkey status pair; a refusal is
// logged, never fatal. Where the desktop answers later, neither is logged as bound before it has.
// Registers nothing in a sandboxed run. Call on the window thread, after the Core is registered.
void bind_startup_hotkeys(platform::AppBridge& app, const Settings& settings);

// The global-shortcut handler: on a press (never a release), toggles the widget when the press
// is the widget hotkey's, else starts a dictation toggle. Does nothing before the Core exists.
void on_global_shortcut(const std::string& accelerator, bool pressed);

// on_global_shortcut in the form the framework installs.
platform::HotkeyHandler global_shortcut_handler();

// What became of a hotkey the system took away, or that the desktop answers for later: the
// status text of its slot (the widget's when the accelerator is the live widget hotkey's, as the
// handler above tells them apart, else the dictation's) becomes "failed ({}): {}" when lost or
// not had again, "registered ({})" when registered again ("registered ({}, the desktop's key:
// {})" where the desktop names the key it bound), "waiting ({}): {}" while the desktop asks its
// user to confirm it, with the log line of the start-up binding. Does nothing before the Core
// exists.
void on_hotkey_report(const platform::HotkeyReport& report);

// on_hotkey_report in the form the framework installs.
platform::HotkeyReportHandler hotkey_report_handler();

// Starts `toggle_dictation` as a detached task; its reply is dropped (the widget shows the
// outcome through the state events).
void spawn_toggle_from_hotkey(CoreHandle core);

}  // namespace quillet
