#pragma once
// What became of a registered system-wide hotkey after the system took it away on its own: the
// connection to the display broke (lost), and once it was back the hotkey was registered again
// or could not be (failed, with the reason). Registrations the program asks for answer at once
// and are not reported here.

#include <cstdint>
#include <functional>
#include <string>

namespace quillet::platform {

struct HotkeyReport {
  enum class Kind : std::uint8_t { lost, registered_again, failed };
  std::string accelerator;  // as it was registered
  Kind kind = Kind::lost;
  std::string reason;  // lost and failed: a sentence for the user; empty otherwise
};

using HotkeyReportHandler = std::function<void(const HotkeyReport& report)>;

}  // namespace quillet::platform
