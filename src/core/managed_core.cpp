/*
 * Holds one process-wide core handle behind a mutex; the first non-null registration stays, and
 * readers get a copy.
 */
#include "core/managed_core.h"

#include <mutex>

namespace quillet {

namespace {

std::mutex managed_mutex;
CoreHandle managed;

}  // namespace

void register_managed_core(CoreHandle core) {
  std::lock_guard lock(managed_mutex);
  if (!managed) {
    managed = std::move(core);
  }
}

CoreHandle managed_core() {
  std::lock_guard lock(managed_mutex);
  return managed;
}

}  // namespace quillet
