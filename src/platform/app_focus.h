#pragma once
// The application the user was in before one of our own windows took the keyboard focus, so that
// a paste asked for from that window (History's "Paste") lands back there. On X11 only: in a
// Wayland session a program cannot learn or move the focus, and a paste goes where it is.

#include <chrono>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform {

// Notes the application that has the focus now, unless the window is ours, and from then on
// follows the window manager's active window, so that the last application outside this process
// is known whichever way the user comes to our window. Call it before showing a window of ours.
void remember_focus_outside_us();

// Why a paste asked for from our own window has nowhere to go.
inline constexpr char NO_APP_BEFORE_OURS[] =
    "no application had the keyboard focus before this window: the paste keys would go nowhere";

// Where a paste asked for from one of our windows goes: the application with the focus now when
// it is not ours; else the one remembered, which is handed the focus first (within `limit`). An
// error when there is none, it has gone, or it does not get the focus.
Result<PasteFocus> focus_outside_us(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quillet::platform
