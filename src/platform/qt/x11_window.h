#pragma once
// What the window manager needs to hear about our windows that Qt has no words for (no taskbar
// entry, every workspace), and exact physical geometry read from and sent to the X server. Every
// function does nothing (or answers nothing) when the app does not run on X11, so the framework
// also runs on the offscreen platform.

#include <QWindow>

#include <optional>
#include <vector>

#include "platform/app_bridge.h"

// xcb's connection, as <xcb/xcb.h> names it.
struct xcb_connection_t;

namespace quillet::platform::qt {

bool running_on_x11();
// On X11 through XWayland, in a Wayland session.
bool running_on_xwayland();
// Qt's own connection to the X server (nothing off X11): requests made on it are ordered with
// Qt's (a window's map request above all).
::xcb_connection_t* qt_x11_connection();

struct WindowManagerHints {
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool never_focus = false;
  // Unmanaged (override-redirect): the compositor hands such a window the focus on its map
  // unless its type says it is a utility window.
  bool unmanaged = false;
};

// Writes _NET_WM_STATE (skip-taskbar, sticky) and _NET_WM_DESKTOP (all desktops) on a window
// that is about to be mapped. The window manager reads them when it takes the window on; Qt adds
// its own states to the same property later, keeping ours, since it merges with what it finds.
// A window that never takes the focus also loses WM_TAKE_FOCUS: Qt clears the input hint but
// keeps offering to take the focus when asked, which invites the window manager to give it.
void set_window_manager_hints_before_map(QWindow* window, WindowManagerHints hints);

// The top-left corner of the window's content area in root coordinates.
std::optional<PhysicalPoint> x11_inner_position(QWindow* window);
// Moves the window's top-left corner to a physical position (a configure request, which the
// window manager carries out for the window it manages).
bool x11_move(QWindow* window, PhysicalPoint position);
// The work area the window manager publishes for the current desktop.
std::optional<PhysicalRect> x11_work_area();
// The root window's size (the whole screen).
std::optional<PhysicalRect> x11_root_geometry();
// The monitors the X server reports for its screen, when it reports more than one: Xinerama's
// heads, else RandR's monitors. One screen spread over several monitors this way is one screen
// to Qt; empty otherwise.
std::vector<PhysicalRect> x11_monitors();
// The pointer's position on the screen.
std::optional<PhysicalPoint> x11_pointer_position();

}  // namespace quillet::platform::qt
