#pragma once
// The paste-key paths that open_key_sender chooses from (paste_keys.cpp), each in the file of its
// own system.

#include <memory>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform {

// The compositor's virtual keyboard (wayland_keys.cpp).
bool virtual_keyboard_offered();
Result<std::unique_ptr<KeySender>> open_virtual_keyboard_sender();

// XTest on the display that DISPLAY names (x11_keys.cpp).
Result<std::unique_ptr<KeySender>> open_xtest_key_sender();
// Whether keys sent through XTest now reach a window. False when the input focus is nothing;
// `strict` also unless the focus and _NET_ACTIVE_WINDOW agree on one mapped window (the same
// one, or one inside the other): under XWayland a root focus, a focus that follows the pointer or
// a focus on the compositor's own helper window all say that no X11 client has the compositor's
// focus (a native Wayland window may have it).
Result<bool> x11_focus_on_window(bool strict);

}  // namespace quillet::platform
