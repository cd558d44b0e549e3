#pragma once
// The desktop framework's handle, for the code that has no other way to reach the windows (a
// history save may run on any thread, long after the caller got hold of the handle).

#include <mutex>

#include "platform/app_bridge.h"

namespace quillet {

// A slot that is filled once and then only read.
class AppHandleSlot {
 public:
  // Stores the handle when the slot is still empty; answers whether this call filled it.
  bool set(platform::AppHandle handle);
  // The stored handle; null until `set` filled the slot.
  platform::AppHandle get() const;

 private:
  mutable std::mutex mutex_;
  platform::AppHandle handle_;
};

// Filled by the start-up once the framework is up; history saves send "ql-history" through it.
extern AppHandleSlot APP_HANDLE;

}  // namespace quillet
