// The chain of paste-key paths: the first one this session offers that reaches the focused app.
//
// On Wayland the compositor's virtual keyboard reaches every window, native or XWayland's; so do
// the desktop portal's remote keyboard (after the user's one confirmation) and a virtual
// keyboard on /dev/uinput, tried next in that order. XTest
// reaches X11 windows only: in a Wayland session it is taken only while an XWayland window has
// the focus, and on X11 unless the focus is nothing at all. Where nothing reaches the focused app
// the chain answers an error, and the delivery leaves the text on the clipboard ("copied").

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/log.h"
#include "platform/session.h"
#include "platform/uinput_keys.h"

namespace quillet::platform {

namespace {

std::mutex PATH_MUTEX;
KeySenderOpener PORTAL_OPENER = nullptr;
std::string LAST_PATH;  // the path of the last sender the chain opened

void took(const char* path) {
  std::lock_guard lock(PATH_MUTEX);
  LAST_PATH = path;
}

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
    took(PASTE_PATH_VIRTUAL_KEYBOARD);
    note_path(std::string(PASTE_PATH_VIRTUAL_KEYBOARD) +
              " (the Wayland compositor's virtual keyboard)");
    return virtual_keyboard;
  }
  reasons.push_back(virtual_keyboard.error());
  KeySenderOpener portal = nullptr;
  {
    std::lock_guard lock(PATH_MUTEX);
    portal = PORTAL_OPENER;
  }
  if (portal != nullptr) {
    auto remote = portal();
    if (remote) {
      took(PASTE_PATH_PORTAL);
      note_path(std::string(PASTE_PATH_PORTAL) + " (the desktop portal's remote keyboard)");
      return remote;
    }
    reasons.push_back("the desktop portal: " + remote.error());
  }
  auto uinput = open_uinput_key_sender();
  if (uinput) {
    took(PASTE_PATH_UINPUT);
    note_path(std::string(PASTE_PATH_UINPUT) + " (a virtual keyboard on /dev/uinput)");
    return uinput;
  }
  reasons.push_back(uinput.error());
  auto focus = x11_focus_on_window(/*strict=*/true);
  if (!focus) {
    reasons.push_back("XTest: " + focus.error());
  } else if (!*focus) {
    reasons.push_back("the keyboard focus is on no X11 window, and XTest reaches no other");
  } else {
    auto xtest = open_xtest_key_sender();
    if (xtest) {
      took(PASTE_PATH_XTEST);
      note_path(std::string(PASTE_PATH_XTEST) + " (XTest, into the focused XWayland window)");
      return xtest;
    }
    reasons.push_back(xtest.error());
  }
  note_path(std::string(PASTE_PATH_NONE) + ": " + joined(reasons));
  return make_error("no way to send the paste keys to the focused app: " + joined(reasons));
}

void set_portal_key_opener(KeySenderOpener opener) {
  std::lock_guard lock(PATH_MUTEX);
  PORTAL_OPENER = opener;
}

std::string paste_key_path() {
  if (wayland_session()) {
    if (virtual_keyboard_offered()) {
      return PASTE_PATH_VIRTUAL_KEYBOARD;
    }
    // The portal cannot be asked without asking the user: it is named once it was taken.
    {
      std::lock_guard lock(PATH_MUTEX);
      if (LAST_PATH == PASTE_PATH_PORTAL) {
        return LAST_PATH;
      }
    }
    if (::access("/dev/uinput", W_OK) == 0) {
      return PASTE_PATH_UINPUT;
    }
  }
  const auto focus = x11_focus_on_window(/*strict=*/wayland_session());
  return focus && *focus ? PASTE_PATH_XTEST : PASTE_PATH_NONE;
}

}  // namespace quillet::platform
