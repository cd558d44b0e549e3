#pragma once
// The desktop portal's remote-desktop keyboard as the paste-key chain (open_key_sender) sees it.
// The portal is reached through the app framework's D-Bus code (qt/portal_keyboard.h), which
// installs itself here when the app starts; before that, and in a program without the
// framework, the chain has no such path.

#include <functional>
#include <memory>

#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::platform {

struct PortalKeyboard {
  // A sender on the portal's keyboard; may wait for the user's confirmation.
  std::function<Result<std::unique_ptr<KeySender>>()> open;
  // Whether a session is started, so that keys go out without asking anyone; asks nothing.
  std::function<bool()> ready;
  // Asks for the session now, waiting for nothing.
  std::function<void()> ask_early;
};

void install_portal_keyboard(PortalKeyboard keyboard);

// Where the paste keys will take the portal's keyboard (a Wayland session whose compositor has
// no virtual keyboard), asks the desktop for it now, so that its confirmation is asked at start
// and not at the first paste. Returns at once: the compositor is asked on a thread of its own.
void ask_for_paste_keys_early();

}  // namespace quillet::platform
