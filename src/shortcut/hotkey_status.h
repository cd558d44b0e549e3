#pragma once
// The process-wide hotkey status pair: first how registering the dictation hotkey went, then the
// widget hotkey. Empty until the start-up binding stores it; afterwards always a whole pair,
// replaced whole by every re-registration.

#include <optional>
#include <string>

#include "core/shell_hooks.h"

namespace quillet {

// Replaces the pair (the previous one is dropped).
void store_shortcut_state(std::string dictation, std::string widget);

// A copy of the pair; none before the first store_shortcut_state.
std::optional<HotkeyStatus> hotkey_status();

}  // namespace quillet
