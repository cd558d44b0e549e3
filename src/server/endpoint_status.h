#pragma once
// How the control endpoint's start went, for diagnostics: not attempted yet, bound to its port,
// or failed with the bind text. Written once per process, when the bind attempts are over.

#include <cstdint>
#include <string>

namespace quillet {

struct EndpointStatus {
  enum class State { not_attempted, bound, failed };

  State state = State::not_attempted;
  std::uint16_t port = 0;  // when bound: the configured port it was bound with
  std::string error;       // when failed: "bind 127.0.0.1:{port}: {system text}"

  static EndpointStatus bound_to(std::uint16_t port) { return {State::bound, port, {}}; }
  static EndpointStatus failed_with(std::string error) {
    return {State::failed, 0, std::move(error)};
  }
  bool operator==(const EndpointStatus&) const = default;
};

// A copy of the process-wide value, taken under its lock.
EndpointStatus endpoint_status();
void set_endpoint_status(EndpointStatus status);

}  // namespace quillet
