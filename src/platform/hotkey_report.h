#pragma once
// What became of a registered system-wide hotkey after the system took it away on its own: the
// connection to the display broke (lost), and once it was back the hotkey was registered again
// or could not be (failed, with the reason). Where the desktop binds hotkeys on the program's
// behalf (the portal's global shortcuts), the registration answers at once and its outcome comes
// here: waiting while the desktop asks its user, then registered or failed.

#include <cstdint>
#include <functional>
#include <string>

namespace quillet::platform {

struct HotkeyReport {
  enum class Kind : std::uint8_t { lost, registered_again, failed, waiting };
  std::string accelerator;  // as it was registered
  Kind kind = Kind::lost;
  std::string reason;  // lost, failed and waiting: a sentence for the user; empty otherwise
  // registered again: the key the desktop says it bound, in its own words ("Ctrl+Space"), where
  // the desktop says; empty otherwise.
  std::string trigger;
};

using HotkeyReportHandler = std::function<void(const HotkeyReport& report)>;

}  // namespace quillet::platform
