/*
 * Picks Qt's window platform for the session and tells whether a display answers for it; both
 * decisions rest on the same X11 probe.
 */
#include "platform/qt/display_probe.h"

#include "platform/env.h"
#include "platform/linux/x11_connection.h"
#include "platform/log.h"
#include "platform/session.h"

namespace quillet::platform::qt {

namespace {

// A display name alone is not enough: a connection must really open.
bool x11_reachable() {
  const auto display = x11::display_name();
  return display && x11::connect(*display).ok();
}

}  // namespace

std::optional<std::string> choose_window_platform() {
  const auto plugin = env_var("QT_QPA_PLATFORM");
  // An empty QT_QPA_PLATFORM counts as unset.
  if (!wayland_session() || (plugin && !plugin->empty())) {
    return std::nullopt;
  }
  if (x11_reachable()) {
    log_line("Wayland session: the windows go through XWayland (DISPLAY " +
             env_var("DISPLAY").value_or("") + ")");
    return "xcb";
  }
  log_line(
      "Wayland session without XWayland: the windows are Wayland ones, and the widget cannot "
      "place itself in its corner, stay above other windows or keep off the keyboard focus — "
      "turn on XWayland in the desktop's settings for it");
  return "wayland";
}

bool display_reachable(const std::optional<std::string>& chosen) {
  // A chosen "wayland" returns true unprobed; "xcb", or no plugin at all, needs the X11
  // connection.
  const auto plugin = chosen ? chosen : env_var("QT_QPA_PLATFORM");
  if (plugin && !plugin->empty() && *plugin != "xcb") {
    return true;
  }
  return x11_reachable();
}

}  // namespace quillet::platform::qt
