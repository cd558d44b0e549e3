/*
 * Keeps three process-wide notes, each in a lazily made static slot that locks for itself and
 * hands out copies. Any thread may therefore read or write them, but a reader of several slots can
 * catch them between two updates of one start.
 */
#include "recorder/microphone_notes.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "diag/setup_log.h"

namespace quillet {

namespace {

// Each slot has a mutex of its own; nobody ever holds two of them.
class Slot {
 public:
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

Slot& resolved_slot() {
  static Slot slot;
  return slot;
}
Slot& fallback_slot() {
  static Slot slot;
  return slot;
}
Slot& capture_slot() {
  static Slot slot;
  return slot;
}

}  // namespace

// The note is logged before it is moved into its slot. Passing no value clears what the previous
// start left, and the capture note is cleared because it belongs to the previous capture.
void set_active_microphone(std::optional<std::string> resolved, std::optional<std::string> note) {
  if (note) {
    log_note(*note);
  }
  resolved_slot().set(std::move(resolved));
  fallback_slot().set(std::move(note));
  capture_slot().set(std::nullopt);
}

std::optional<std::string> microphone_fallback_note() {
  return fallback_slot().get();
}
std::optional<std::string> resolved_microphone() {
  return resolved_slot().get();
}
std::optional<std::string> capture_note() {
  return capture_slot().get();
}
void set_capture_note(std::string_view text) {
  capture_slot().set(std::string(text));
}

}  // namespace quillet
