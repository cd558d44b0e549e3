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
};

void install_portal_keyboard(PortalKeyboard keyboard);

}  // namespace quillet::platform
