// The chain of paste-key paths: the first one this session offers that reaches the focused app.
//
// On Wayland the compositor's virtual keyboard reaches every window, native or XWayland's; so do
// the desktop portal's remote-desktop keyboard (GNOME, KDE) and a virtual keyboard on
// /dev/uinput, tried in that order where the compositor has none. XTest reaches X11 windows only:
// in a Wayland session it is taken only while an XWayland window has the focus, and on X11 unless
// the focus is nothing at all. Where nothing reaches the focused app the chain answers an error,
// and the delivery leaves the text on the clipboard ("copied").

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/log.h"
#include "platform/portal_keys.h"
#include "platform/session.h"
#include "platform/uinput_keys.h"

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

std::mutex portal_mutex;
PortalKeyboard& installed_portal() {
  static PortalKeyboard keyboard;
  return keyboard;
}

PortalKeyboard portal_keyboard() {
  std::lock_guard lock(portal_mutex);
  return installed_portal();
}

std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& reason : reasons) {
    out += (out.empty() ? "" : "; ") + reason;
  }
  return out;
}

}  // namespace

void install_portal_keyboard(PortalKeyboard keyboard) {
  std::lock_guard lock(portal_mutex);
  installed_portal() = std::move(keyboard);
}

void ask_for_paste_keys_early() {
  if (!wayland_session()) {
    return;
  }
  const PortalKeyboard portal = portal_keyboard();
  if (!portal.ask_early) {
    return;
  }
  // A round trip to the compositor: never on the caller's (the window) thread.
  std::thread([portal] {
    if (!virtual_keyboard_offered()) {
      portal.ask_early();
    }
  }).detach();
}

Result<std::unique_ptr<KeySender>> open_key_sender() {
  if (!wayland_session()) {
    // X11: XTest, its one path, whose own errors say what is wrong with the display; the
    // delivery logs a failure itself.
    auto xtest = open_xtest_key_sender();
    if (!xtest) {
      return xtest;
    }
    if (const auto focus = x11_focus_on_window(/*strict=*/false); focus && !*focus) {
      return make_error(std::string(NO_FOCUSED_APP));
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
  if (const auto portal = portal_keyboard(); portal.open) {
    auto remote = portal.open();
    if (remote) {
      note_path(std::string(PASTE_PATH_PORTAL) + " (the desktop portal's remote-desktop keyboard)");
      return remote;
    }
    reasons.push_back("remote-desktop portal: " + remote.error());
  }
  auto uinput = open_uinput_key_sender();
  if (uinput) {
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
      note_path(std::string(PASTE_PATH_XTEST) + " (XTest, into the focused XWayland window)");
      return xtest;
    }
    reasons.push_back(xtest.error());
  }
  note_path(std::string(PASTE_PATH_NONE) + ": " + joined(reasons));
  return make_error("no way to send the paste keys to the focused app: " + joined(reasons));
}

Result<PasteFocus> paste_focus() {
  if (wayland_session()) {
    // Data control, and XWayland's bridge to the compositor's clipboard, do not say who asks.
    return PasteFocus{.any = true};
  }
  auto focus = x11_focused_app();
  if (!focus) {
    return make_error(focus.error());
  }
  if (!*focus) {
    return make_error(std::string(NO_FOCUSED_APP));
  }
  return PasteFocus{
      .any = false, .client_base = (*focus)->client_base, .id_mask = (*focus)->id_mask};
}

std::string paste_key_path() {
  if (wayland_session()) {
    if (virtual_keyboard_offered()) {
      return PASTE_PATH_VIRTUAL_KEYBOARD;
    }
    if (const auto portal = portal_keyboard(); portal.ready && portal.ready()) {
      return PASTE_PATH_PORTAL;
    }
    if (::access("/dev/uinput", W_OK) == 0) {
      return PASTE_PATH_UINPUT;
    }
  }
  const auto focus = x11_focus_on_window(/*strict=*/wayland_session());
  if (!wayland_session()) {
    // On an X11 desktop XTest reaches whichever app has the focus when the keys go out; where
    // the focus is just now (often on our own settings window) says nothing about the path.
    return focus ? PASTE_PATH_XTEST : PASTE_PATH_NONE;
  }
  return focus && *focus ? PASTE_PATH_XTEST : PASTE_PATH_NONE;
}

}  // namespace quillet::platform
