#pragma once
// Whether the app framework has a display to put windows on, and which. Without one Qt's X11
// plugin aborts the process, so callers ask first and say what to do instead. Another platform
// plugin chosen with QT_QPA_PLATFORM answers for itself and counts as reachable.

namespace quillet::platform::qt {

// In a Wayland session our windows go through XWayland (Qt's X11 plugin) wherever it is there:
// on X11 the widget places itself in its corner, stays above the other windows and never takes
// the focus, none of which a Wayland window may do for itself. Without XWayland the windows are
// Wayland ones, and the log says what the widget cannot do there. A plugin the user chose with
// QT_QPA_PLATFORM is left as it is. Call before the app framework starts.
void choose_window_platform();

bool display_reachable();

}  // namespace quillet::platform::qt
