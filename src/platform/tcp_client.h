#pragma once
// A blocking TCP client on the IPv4 loopback address, on the system's own sockets. The program
// only ever talks to its own control endpoint this way, so nothing here resolves names or speaks
// anything but raw bytes.
//
// Failure texts carry the system's message and its code, "Connection refused (os error 111)", so
// that the one line a user sees says what the system said.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform {

// The one fixed cause of a connection that did not stand within its time limit.
inline constexpr char CONNECT_TIMED_OUT[] = "connection timed out";
// The one fixed cause of a send that the peer accepted no byte of.
inline constexpr char WRITE_ZERO[] = "failed to write whole buffer";

// A connected socket, closed when it goes out of scope. Child processes do not inherit it.
class LoopbackStream {
 public:
  // Connects to 127.0.0.1:`port`, waiting at most `limit` for the connection to stand.
  static Result<LoopbackStream> connect(std::uint16_t port, std::chrono::milliseconds limit);

  LoopbackStream(LoopbackStream&& other) noexcept;
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;
  ~LoopbackStream();

  // The longest a single blocked send or receive may wait; zero means no limit. A limit the
  // system refuses is left unset: the caller has no better way to go on.
  void set_send_limit(std::chrono::milliseconds limit);
  void set_receive_limit(std::chrono::milliseconds limit);

  // Sends every byte, in as many calls as the system needs.
  Status send_all(std::string_view bytes);
  // Receives at most `buffer.size()` bytes; 0 means the peer closed its side. A receive that
  // waited longer than the receive limit fails like any other.
  Result<std::size_t> receive(std::span<char> buffer);

 private:
  explicit LoopbackStream(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = -1;  // wide enough for a socket handle of any system
};

}  // namespace quillet::platform
