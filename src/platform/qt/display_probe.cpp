#include "platform/qt/display_probe.h"

#include "platform/env.h"
#include "platform/linux/x11_connection.h"
#include "platform/log.h"
#include "platform/session.h"

namespace quillet::platform::qt {

namespace {

bool x11_reachable() {
  const auto display = x11::display_name();
  return display && x11::connect(*display).ok();
}

}  // namespace

void choose_window_platform() {
  const auto plugin = env_var("QT_QPA_PLATFORM");
  if (!wayland_session() || (plugin && !plugin->empty())) {
    return;
  }
  if (x11_reachable()) {
    set_env_var("QT_QPA_PLATFORM", "xcb");
    log_line("Wayland session: the windows go through XWayland (DISPLAY " +
             env_var("DISPLAY").value_or("") + ")");
    return;
  }
  set_env_var("QT_QPA_PLATFORM", "wayland");
  log_line(
      "Wayland session without XWayland: the windows are Wayland ones, and the widget cannot "
      "place itself in its corner, stay above other windows or keep off the keyboard focus — "
      "turn on XWayland in the desktop's settings for it");
}

bool display_reachable() {
  const auto plugin = env_var("QT_QPA_PLATFORM");
  if (plugin && !plugin->empty() && *plugin != "xcb") {
    return true;
  }
  return x11_reachable();
}

}  // namespace quillet::platform::qt
