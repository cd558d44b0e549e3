#include "shortcut/hotkey_status.h"

#include <mutex>
#include <utility>

namespace quillet {

namespace {

// The mutex is held only to replace or copy the pair: readers (the status object, diagnostics)
// may hold other locks of their own meanwhile.
std::mutex& status_mutex() {
  static std::mutex m;
  return m;
}

std::optional<HotkeyStatus>& status_slot() {
  static std::optional<HotkeyStatus> slot;
  return slot;
}

}  // namespace

void store_shortcut_state(std::string dictation, std::string widget) {
  HotkeyStatus fresh{std::move(dictation), std::move(widget)};
  std::lock_guard lock(status_mutex());
  status_slot() = std::move(fresh);
}

void store_one_shortcut_state(HotkeySlot slot, std::string text) {
  std::lock_guard lock(status_mutex());
  auto& status = status_slot();
  if (!status) {
    return;
  }
  HotkeyStatus fresh = *status;
  (slot == HotkeySlot::widget ? fresh.widget : fresh.dictation) = std::move(text);
  status = std::move(fresh);
}

std::optional<HotkeyStatus> hotkey_status() {
  std::lock_guard lock(status_mutex());
  return status_slot();
}

}  // namespace quillet
