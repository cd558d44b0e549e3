#pragma once
// Whether the app framework has a display to put windows on, and which. Without one Qt's X11
// plugin aborts the process, so callers ask first and say what to do instead. Another platform
// plugin chosen with QT_QPA_PLATFORM answers for itself and counts as reachable.

#include <optional>
#include <string>

namespace quillet::platform::qt {

// In a Wayland session our windows go through XWayland (Qt's X11 plugin) wherever it is there:
// on X11 the widget places itself in its corner, stays above the other windows and never takes
// the focus, none of which a Wayland window may do for itself. Without XWayland the windows are
// Wayland ones, and the log says what the widget cannot do there. Answers the plugin for the app
// framework ("xcb" or "wayland"), or nothing where Qt's own choice stands (outside a Wayland
// session, or a plugin the user chose with QT_QPA_PLATFORM). The choice is for Qt alone: it is
// not written into the environment, which every program we start would inherit.
std::optional<std::string> choose_window_platform();

// With the plugin choose_window_platform answered, if any.
bool display_reachable(const std::optional<std::string>& chosen = std::nullopt);

}  // namespace quillet::platform::qt
