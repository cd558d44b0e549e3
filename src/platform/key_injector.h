#pragma once
// Keyboard events sent to whatever has the keyboard focus, for the paste keys, and the injector
// that never leaves a key held down. The Linux form (XTest) lives in linux/x11_keys.cpp.

#include <memory>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

// The named keys of the paste combination.
enum class Key { control, shift };

// Sends single keyboard events to whatever has the keyboard focus. XTest here (SendInput on
// Windows); tests put a recording one in its place.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // Presses (`down`) or releases a named key.
  virtual Status send(Key key, bool down) = 0;
  // Presses and releases the key that types `ch` in the active keyboard layout, by that key
  // rather than by a synthesized symbol, so that the focused program sees its usual shortcut.
  virtual Status click_char(char32_t ch) = 0;
};

// An XTest sender on the display that DISPLAY names, with its own connection.
Result<std::unique_ptr<KeySender>> open_key_sender();

// Injects named keys and characters and, when it is destroyed, releases every key it pressed and
// has not released successfully: a paste that fails half-way must not leave Control held down.
class KeyInjector {
 public:
  explicit KeyInjector(std::unique_ptr<KeySender> sender);
  ~KeyInjector();
  KeyInjector(const KeyInjector&) = delete;
  KeyInjector& operator=(const KeyInjector&) = delete;

  Status press(Key key);
  Status release(Key key);
  Status click(char32_t ch);

 private:
  std::unique_ptr<KeySender> sender_;
  std::vector<Key> held_;  // in the order they went down
};

}  // namespace quillet::platform
