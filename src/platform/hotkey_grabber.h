#pragma once
// System-wide hotkeys behind one seam, whichever part of the desktop holds them: passive key
// grabs on X11 (linux/x11_hotkeys.h), or the desktop portal's global shortcuts on Wayland
// (qt/portal_hotkeys.h), chosen by the session. Presses and releases reach the listener with the
// accelerator text as it was grabbed; what became of a combination later (taken away, had again,
// bound or refused by the desktop) reaches the reporter.

#include <functional>
#include <string>

#include "platform/hotkey_report.h"
#include "platform/result.h"

namespace quillet::platform {

class HotkeyGrabber {
 public:
  using Listener = std::function<void(const std::string& accelerator, bool pressed)>;
  using Reporter = HotkeyReportHandler;

  virtual ~HotkeyGrabber() = default;
  // Fails at once when the combination cannot be had; a grabber whose desktop answers later
  // says so through the reporter.
  virtual Status grab(const std::string& accelerator) = 0;
  virtual void ungrab_all() = 0;
  // True where a grab that succeeded holds nothing yet: the desktop answers later, through the
  // reporter (waiting, then registered again or failed).
  virtual bool answers_later() const { return false; }
};

}  // namespace quillet::platform
