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

enum class HotkeySlot : unsigned char { dictation, widget };

// Replaces the pair with one of its texts changed, in one step under the same mutex (a writer of
// the whole pair meanwhile is not undone); nothing while the pair was never stored.
void store_one_shortcut_state(HotkeySlot slot, std::string text);

// A copy of the pair; none before the first store_shortcut_state.
std::optional<HotkeyStatus> hotkey_status();

}  // namespace quillet
