#pragma once
// Keyboard events sent to whatever has the keyboard focus, for the paste keys, and the injector
// that never leaves a key held down. On Linux the sender is the first path the session offers
// that reaches the focused app (linux/paste_keys.cpp): the Wayland compositor's virtual keyboard
// (linux/wayland_keys.cpp), else XTest while an X11 window has the focus (linux/x11_keys.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

// The named keys of the paste combination.
enum class Key { control, shift };

// Sends single keyboard events to whatever has the keyboard focus. XTest here (SendInput on
// Windows); tests put a recording one in its place.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // Presses (`down`) or releases a named key.
  virtual Status send(Key key, bool down) = 0;
  // Presses and releases the key that types `ch` in the active keyboard layout, by that key
  // rather than by a synthesized symbol, so that the focused program sees its usual shortcut.
  virtual Status click_char(char32_t ch) = 0;
};

// The names of the paste-key paths, as the diagnostics report shows them.
inline constexpr char PASTE_PATH_VIRTUAL_KEYBOARD[] = "wayland-virtual-keyboard";
inline constexpr char PASTE_PATH_PORTAL[] = "remote-desktop-portal";
inline constexpr char PASTE_PATH_UINPUT[] = "uinput";
inline constexpr char PASTE_PATH_XTEST[] = "xtest";
inline constexpr char PASTE_PATH_NONE[] = "none";

// A sender on the first path that reaches the focused app now, with its own connection; logs
// once which path is in use. An error, with what each path lacked, when none reaches it: keys
// sent anyway would go nowhere.
Result<std::unique_ptr<KeySender>> open_key_sender();

// Why no paste keys go out on X11 while the focus is on no application's window.
inline constexpr char NO_FOCUSED_APP[] =
    "no application has the keyboard focus (it is on the desktop, the window manager or "
    "nothing): the paste keys would go nowhere";

// Whose request for the clipboard's content shows that the paste keys were taken: the focused
// app's. On X11 a request from any window of the focused window's client (an X11 resource id
// carries its client's base); in a Wayland session, where a request does not say who asks, any.
struct PasteFocus {
  bool any = false;
  std::uint32_t client_base = 0;
  std::uint32_t id_mask = 0;
  bool accepts(std::uint32_t requestor) const {
    return any || (requestor & ~id_mask) == client_base;
  }
};

// The app the paste keys would reach now; an error that says why none would take them.
Result<PasteFocus> paste_focus();

// The path open_key_sender would take now, PASTE_PATH_NONE when none; opens nothing.
std::string paste_key_path();

// Injects named keys and characters and, when it is destroyed, releases every key it pressed and
// has not released successfully: a paste that fails half-way must not leave Control held down.
class KeyInjector {
 public:
  explicit KeyInjector(std::unique_ptr<KeySender> sender);
  ~KeyInjector();
  KeyInjector(const KeyInjector&) = delete;
  KeyInjector& operator=(const KeyInjector&) = delete;

  Status press(Key key);
  Status release(Key key);
  Status click(char32_t ch);

 private:
  std::unique_ptr<KeySender> sender_;
  std::vector<Key> held_;  // in the order they went down
};

}  // namespace quillet::platform
