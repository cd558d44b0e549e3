/*
 * Guards one handle with a mutex, so a thread reading it sees either null or the complete handle.
 */
#include "history/app_handle.h"

namespace quillet {

AppHandleSlot APP_HANDLE;

bool AppHandleSlot::set(platform::AppHandle handle) {
  std::lock_guard lock(mutex_);
  // Refusing null keeps an empty handle from counting as the one fill.
  if (handle_ || !handle) {
    return false;
  }
  handle_ = std::move(handle);
  return true;
}

platform::AppHandle AppHandleSlot::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace quillet
