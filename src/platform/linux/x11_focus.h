#pragma once
// The keyboard focus on X11, read on a connection the caller holds (x11_focus.cpp).

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/paste_key_paths.h"

namespace quillet::platform::x11 {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name);

// x11_focused_app on an open connection; nothing too when the connection breaks (the caller
// checks it).
std::optional<X11Focus> focused_app(xcb_connection_t* c, xcb_window_t root);

// Whether `window` or one of its ancestors is a top-level window the window manager manages
// for an application (it then carries WM_STATE).
bool managed(xcb_connection_t* c, xcb_window_t window, xcb_window_t root);

// The process id the window's program gave it (_NET_WM_PID), its own or its nearest ancestor's.
std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t window,
                                        xcb_window_t root);

}  // namespace quillet::platform::x11
