#pragma once
// A listening TCP socket on the IPv4 loopback address, on the system's own sockets, for the
// control endpoint. The socket is made here rather than by the HTTP library so that its options
// are ours: a second listener on a taken port must fail to bind (no port sharing), the socket
// must not leak into child processes (a relaunched program binds the same port), and a failed
// bind must say what the system said.

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and listens. The failure text is the system's
  // message and code, "Address already in use (os error 98)".
  static Result<LoopbackListener> listen(std::uint16_t port);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // The port it listens on (the one chosen by the system when asked for 0).
  std::uint16_t port() const { return port_; }

  // Hands the socket over to whoever will serve and close it; this object then owns nothing.
  int release();

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// "{message} (os error {code})" for a system error code, as every socket failure reads.
std::string socket_error_text(int code);

}  // namespace quillet::platform
