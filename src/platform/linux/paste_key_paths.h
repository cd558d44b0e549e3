#pragma once
// The paste-key paths that open_key_sender chooses from (paste_keys.cpp), each in the file of its
// own system.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform {

// The compositor's virtual keyboard (wayland_keys.cpp).
bool virtual_keyboard_offered();
Result<std::unique_ptr<KeySender>> open_virtual_keyboard_sender();

// XTest on the display that DISPLAY names (x11_keys.cpp).
Result<std::unique_ptr<KeySender>> open_xtest_key_sender();
// The X11 application that has the keyboard focus: its focused window, and the base and mask of
// that window's client's resource ids.
struct X11Focus {
  std::uint32_t window = 0;
  std::uint32_t client_base = 0;
  std::uint32_t id_mask = 0;
};
// Nothing when the input focus is nothing, the root window (or follows the pointer, which under
// XWayland says that no X11 window has the compositor's focus: a native Wayland window may have
// it), or a window of no application: the window manager's own, or one it does not manage.
Result<std::optional<X11Focus>> x11_focused_app();
// Whether keys sent through XTest now reach an application's window. `strict`, in a Wayland
// session, also unless the focus and _NET_ACTIVE_WINDOW agree on one mapped window (the same one,
// or one inside the other): under XWayland the X focus alone says little, since while a native
// Wayland window has the compositor's focus, KWin parks XWayland's on a 1x1 window of its own.
Result<bool> x11_focus_on_window(bool strict);

}  // namespace quillet::platform
