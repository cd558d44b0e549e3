#include "platform/qt/display_probe.h"

#include "platform/env.h"
#include "platform/linux/x11_connection.h"

namespace quillet::platform::qt {

bool display_reachable() {
  const auto plugin = env_var("QT_QPA_PLATFORM");
  if (plugin && !plugin->empty() && *plugin != "xcb") {
    return true;
  }
  const auto display = x11::display_name();
  return display && x11::connect(*display).ok();
}

}  // namespace quillet::platform::qt
