#pragma once
// Shortcut texts such as "<Control>space": modifier names in angle brackets, then the key. The
// settings store them in this form; the global-shortcut facility reads accelerators such as
// "Control+Space" instead.

#include <string>
#include <string_view>
#include <vector>

#include "platform/app_bridge.h"
#include "platform/result.h"

namespace quillet {

// A shortcut reduced for comparison: canonical lower-case modifiers, sorted by bytes, no repeats,
// and the trimmed, lower-cased key.
struct Combo {
  std::vector<std::string> modifiers;
  std::string key;
  bool operator==(const Combo&) const = default;
};

// Succeeds when the text may be accepted as a new hotkey; otherwise the sentence for the user.
// The key itself is not judged: whether it exists is found out by the registration.
Status validate_shortcut(std::string_view text);

Combo parse_combo(std::string_view text);
bool same_combo(std::string_view a, std::string_view b);

// Does not trim: callers pass trimmed texts or the stored text as it is.
std::string to_accelerator(std::string_view text);

// Registers a system-wide hotkey; the facility's own error text comes back unchanged.
Status register_accelerator(platform::AppBridge& app, const std::string& accelerator);

}  // namespace quillet
