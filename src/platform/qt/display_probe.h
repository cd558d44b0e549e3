#pragma once
// Whether the app framework has a display to put windows on. Without one Qt's X11 plugin aborts
// the process, so callers ask first and say what to do instead. Another platform plugin chosen
// with QT_QPA_PLATFORM answers for itself and counts as reachable.

namespace quillet::platform::qt {

bool display_reachable();

}  // namespace quillet::platform::qt
