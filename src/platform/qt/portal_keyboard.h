#pragma once
// Paste keys through the desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop),
// for Wayland desktops that let no program type into another (GNOME, KDE). The desktop asks the
// user once; the session is kept for the life of the process and every sender shares it. Where
// the portal's version allows, the session is asked to persist and the restore token it hands
// back is kept in the local data folder ("remote-desktop-token", readable by the user alone), so
// that later runs start without asking again. A request the user declined is not asked again in
// this run, unless the portal itself starts anew (the desktop restarted), which also ends the
// session.
//
// Keys go out as keysyms (NotifyKeyboardKeysym): the desktop types them with its own layout.
// The portal's answers arrive on a thread of their own, so any thread may open a sender; opening
// waits for the user's confirmation, up to PORTAL_CONFIRM_WAIT, unless the session was asked for
// at start (ask_portal_keyboard_early), when a pending answer fails the opening at once.

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform::qt {

inline constexpr std::chrono::seconds PORTAL_CONFIRM_WAIT{20};

// Why a paste was only copied while the desktop's dialog, opened at start, waits for the user.
inline constexpr char PORTAL_CONFIRM_PENDING[] =
    "the desktop is asking you to allow remote interaction; until you do, the text is copied — "
    "press Ctrl+V";

// Where the restore token is kept.
std::filesystem::path remote_desktop_token_file();

// Whether the shared session is started; starts nothing.
bool portal_keyboard_ready();

// Asks the desktop for the session now, waiting for nothing, and again whenever the session
// ends: its dialog opens at start rather than at the first paste. From then on a sender opened
// while the user has not answered fails at once with PORTAL_CONFIRM_PENDING.
void ask_portal_keyboard_early();
// Whether the desktop has been asked and has not answered yet.
bool portal_keyboard_waiting();

// A sender on the shared remote-desktop session, started first when there is none. Fails when
// the session bus has no portal, the portal has no remote desktop or grants no keyboard, or the
// user declined.
Result<std::unique_ptr<KeySender>> open_portal_key_sender();

}  // namespace quillet::platform::qt
