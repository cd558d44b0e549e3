#pragma once
// System-wide hotkeys on X11: passive key grabs on the root window, on a connection and a thread
// of their own so that presses arrive whatever the window thread is doing. Each combination is
// grabbed four times, with and without CapsLock and NumLock, since the server matches modifier
// states exactly. The server's auto-repeat is made detectable (XKB), so a held key gives one
// press and one release.
//
// When the connection to the display breaks (the X server ends or restarts), the grabber says so
// for every combination it held, connects again with a growing pause between tries, grabs every
// combination again on the new server and says how each went.

#include <functional>
#include <memory>
#include <string>

#include "platform/hotkey_grabber.h"
#include "platform/result.h"

namespace quillet::platform {

// The listener is called on the grabber's thread. So is the reporter, once per combination,
// after the connection broke and after each combination was grabbed again (or could not be) on
// a new one.
class X11HotkeyGrabber final : public HotkeyGrabber {
 public:
  // Connects to the display that DISPLAY names.
  static Result<std::unique_ptr<X11HotkeyGrabber>> open(Listener listener, Reporter reporter = {});
  ~X11HotkeyGrabber() override;
  X11HotkeyGrabber(const X11HotkeyGrabber&) = delete;
  X11HotkeyGrabber& operator=(const X11HotkeyGrabber&) = delete;

  // Fails when the text does not parse, when the keyboard has no key for it, when this grabber
  // holds the combination already, when another client holds it, or while the connection to the
  // display is broken.
  Status grab(const std::string& accelerator) override;
  void ungrab_all() override;

 private:
  class Impl;
  explicit X11HotkeyGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
