// The chain of paste-key paths: the first one this session offers that reaches the focused app.
//
// On Wayland the compositor's virtual keyboard reaches every window, native or XWayland's. XTest
// reaches X11 windows only: in a Wayland session it is taken only while an XWayland window has
// the focus, and on X11 unless the focus is nothing at all. Where nothing reaches the focused app
// the chain answers an error, and the delivery leaves the text on the clipboard ("copied").

#include <mutex>
#include <string>
#include <vector>

#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/log.h"
#include "platform/session.h"

namespace quillet::platform {

namespace {

// Says once which path the paste keys take in a Wayland session, and again whenever it changes.
void note_path(const std::string& path) {
  static std::mutex mutex;
  static std::string logged;
  std::lock_guard lock(mutex);
  if (path != logged) {
    logged = path;
    log_line("paste keys go through " + path);
  }
}

std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& reason : reasons) {
    out += (out.empty() ? "" : "; ") + reason;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<KeySender>> open_key_sender() {
  if (!wayland_session()) {
    // X11: XTest, its one path, whose own errors say what is wrong with the display; the
    // delivery logs a failure itself.
    auto xtest = open_xtest_key_sender();
    if (!xtest) {
      return xtest;
    }
    if (const auto focus = x11_focus_on_window(/*strict=*/false); focus && !*focus) {
      return make_error(
          std::string("no window has the keyboard focus: the paste keys would go nowhere"));
    }
    return xtest;
  }

  std::vector<std::string> reasons;
  auto virtual_keyboard = open_virtual_keyboard_sender();
  if (virtual_keyboard) {
    note_path(std::string(PASTE_PATH_VIRTUAL_KEYBOARD) +
              " (the Wayland compositor's virtual keyboard)");
    return virtual_keyboard;
  }
  reasons.push_back(virtual_keyboard.error());
  // The desktop portal's remote keyboard and a virtual keyboard on /dev/uinput are not part of
  // this chain yet.
  auto focus = x11_focus_on_window(/*strict=*/true);
  if (!focus) {
    reasons.push_back("XTest: " + focus.error());
  } else if (!*focus) {
    reasons.push_back("the keyboard focus is on no X11 window, and XTest reaches no other");
  } else {
    auto xtest = open_xtest_key_sender();
    if (xtest) {
      note_path(std::string(PASTE_PATH_XTEST) + " (XTest, into the focused XWayland window)");
      return xtest;
    }
    reasons.push_back(xtest.error());
  }
  note_path(std::string(PASTE_PATH_NONE) + ": " + joined(reasons));
  return make_error("no way to send the paste keys to the focused app: " + joined(reasons));
}

std::string paste_key_path() {
  if (wayland_session() && virtual_keyboard_offered()) {
    return PASTE_PATH_VIRTUAL_KEYBOARD;
  }
  const auto focus = x11_focus_on_window(/*strict=*/wayland_session());
  return focus && *focus ? PASTE_PATH_XTEST : PASTE_PATH_NONE;
}

}  // namespace quillet::platform
