#pragma once
// System-wide hotkey combinations in their accelerator form: modifier names and one key joined
// by "+", as in "Control+Space", "Control+Shift+Space", "Alt+Page_up" or "Super+K". Names are
// matched without regard to case. The key is an X keysym; the grabber maps it to the keyboard's
// keycodes.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform {

enum Modifier : unsigned {
  MOD_SHIFT = 1U << 0,
  MOD_CONTROL = 1U << 1,
  MOD_ALT = 1U << 2,
  MOD_SUPER = 1U << 3,
};

struct Accelerator {
  unsigned modifiers = 0;    // Modifier bits
  std::uint32_t keysym = 0;  // the key
  bool operator==(const Accelerator&) const = default;
};

// Modifiers: Control (Ctrl, CommandOrControl, CmdOrCtrl), Shift, Alt (Option), Super (Meta,
// Command, Cmd, Win). Keys: letters, digits, F1 to F24, the named keys (Space, Enter, Tab,
// Escape, Page_Up / PageUp, Home, arrows, ...) and punctuation by name or by character.
// Fails with a sentence that names what could not be read.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace quillet::platform
