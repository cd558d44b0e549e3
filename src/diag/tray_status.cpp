/*
 * Keeps one process-wide tray text behind a mutex. Both accessors build their static on first use,
 * and readers get a copy made under the lock.
 */
#include "diag/tray_status.h"

#include <mutex>
#include <utility>

namespace quillet {

namespace {

std::mutex& status_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& status_slot() {
  static std::optional<std::string> slot;
  return slot;
}

}  // namespace

void set_tray_status(std::string text) {
  std::lock_guard lock(status_mutex());
  status_slot() = std::move(text);
}

std::optional<std::string> tray_status() {
  std::lock_guard lock(status_mutex());
  return status_slot();
}

}  // namespace quillet
