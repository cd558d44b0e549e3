#pragma once
// System-wide hotkeys on Wayland through the desktop portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts): the combinations grabbed in one turn of the event
// loop are bound together in one session, so that the desktop asks the user once, each with its
// accelerator as the shortcut's id and as the trigger it prefers. The shortcuts go along in
// CreateSession's "shortcuts" option too, under a session token that stays the same at every
// launch: KDE Plasma binds those and only those, and lists them in its answer, where BindShortcuts
// would only open its settings. Elsewhere BindShortcuts binds them. A combination counts as held
// once the desktop's answer lists it; the reporter hears "waiting" for each one as it is grabbed,
// then "registered again" for each one bound, with the key the desktop names for it, and
// "failed" with the reason for the rest.
// Re-grabbing after ungrab_all closes the session and binds the new set in a fresh one. Activated
// and Deactivated reach the listener as presses and releases.
//
// Everything runs on the thread that opened the grabber (the window thread): no call waits for
// the desktop.

#include <chrono>
#include <memory>
#include <string>

#include "platform/hotkey_grabber.h"
#include "platform/result.h"

namespace quillet::platform::qt {

// What the hotkey status says where nothing on this desktop can bind a key for us.
inline constexpr char WAYLAND_HOTKEY_UNAVAILABLE[] =
    "unavailable on this Wayland desktop — bind a key to quillet --toggle in its keyboard "
    "settings";

// What it says where the desktop answered without binding it (KDE Plasma 5.27 does so for a
// program that has no application id).
inline constexpr char PORTAL_HOTKEY_UNBOUND[] =
    "the desktop left it unbound — bind a key to quillet --toggle in its keyboard settings";

// What the hotkey status says while the desktop has been asked to bind a combination.
inline constexpr char PORTAL_HOTKEY_WAITING[] = "the desktop is asking you to confirm it";

// What it says once the desktop has not answered for PORTAL_HOTKEY_ANSWER_WAIT: an answer that
// comes later still binds the combination.
inline constexpr char PORTAL_HOTKEY_UNANSWERED[] =
    "the desktop portal has not answered — bind a key to quillet --toggle in its keyboard "
    "settings";
inline constexpr std::chrono::seconds PORTAL_HOTKEY_ANSWER_WAIT{60};

// The combination in the portal's trigger form ("CTRL+SHIFT+space"); empty when it does not parse.
std::string portal_trigger(const std::string& accelerator);

// Fails with WAYLAND_HOTKEY_UNAVAILABLE when there is no session bus. Asks the bus nothing while
// it opens, so it never waits on it: a bus without a desktop portal, or a portal without global
// shortcuts, is found out on the first binding and reported per combination.
// A portal service that starts anew (its unique name on the bus changed) holds none of the old
// one's sessions: the held combinations are reported lost and bound again with it.
Result<std::unique_ptr<HotkeyGrabber>> open_portal_hotkey_grabber(
    HotkeyGrabber::Listener listener, HotkeyGrabber::Reporter reporter,
    std::chrono::milliseconds answer_wait = PORTAL_HOTKEY_ANSWER_WAIT);

}  // namespace quillet::platform::qt
