/*
 * Guards one status value with a mutex, so a reader gets state, port and error from the same
 * write.
 */
#include "server/endpoint_status.h"

#include <mutex>
#include <utility>

namespace quillet {

namespace {

std::mutex status_mutex;
EndpointStatus status_value;

}  // namespace

EndpointStatus endpoint_status() {
  std::lock_guard lock(status_mutex);
  return status_value;
}

void set_endpoint_status(EndpointStatus status) {
  std::lock_guard lock(status_mutex);
  status_value = std::move(status);
}

}  // namespace quillet
