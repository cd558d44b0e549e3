#pragma once
// Paste keys through a virtual keyboard on /dev/uinput, for Wayland desktops that offer neither
// a virtual-keyboard protocol nor a remote-desktop portal, where the user may write the device.
// The kernel hands the keys to the compositor as if a keyboard were plugged in, so they reach
// whatever has the focus. Keys go by their position on a US keyboard (the device knows no
// layout): Control, Shift and the letters, which is what the paste combinations need.

#include <memory>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform {

// A sender on the process's one virtual keyboard, made on first use and kept. Fails when
// /dev/uinput is missing or not writable.
Result<std::unique_ptr<KeySender>> open_uinput_key_sender();

// A sender that writes the kernel's input events (a key event, then a report) to `fd`, which it
// does not own: the device above, or a pipe in a test.
std::unique_ptr<KeySender> uinput_key_sender_on(int fd);

}  // namespace quillet::platform
