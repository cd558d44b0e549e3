#pragma once
// Serves requests on a listening loopback socket (see LoopbackListener) without letting any
// client hold it up: one thread watches every connection until its request is whole, and only a
// whole request takes one of the worker threads. Bounds, all fixed by the caller:
// - at most `max_open` connections are open at once; at the bound the oldest connection whose
//   request is still incomplete is closed to make room, and when every open one is being served
//   the new one is closed at once;
// - a request must be whole within `request_limit` of its connection's accept, or the
//   connection is closed;
// - one request per connection: the answer is written (within `write_limit`) and the connection
//   closed; bytes after the first request are read and dropped, never served.
// The file handles the server can take are thus `max_open` plus a few of its own, and one more
// for a moment at each accept (the question of who the peer is).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform {

struct ServerLimits {
  std::size_t max_open = 256;
  std::chrono::milliseconds request_limit{2000};
  std::chrono::milliseconds write_limit{5000};
  std::size_t workers = 32;
};

// What the bytes received so far come to.
struct Intake {
  enum class Kind { more, serve, reply };
  Kind kind = Kind::more;
  std::string reply;  // Kind::reply: sent as it is, and the connection is closed
};

// One connection's request, from its first byte to its answer. Fed on the watching thread,
// served on a worker.
class RequestSession {
 public:
  virtual ~RequestSession() = default;
  // Right after the accept, before a byte of the request is read, with the user that owns the
  // peer's socket (or why that could not be told). Kind::reply refuses the connection with that
  // answer; anything else goes on to read the request.
  virtual Intake opened(const Result<std::uint32_t>& peer_uid) {
    (void)peer_uid;
    return {};
  }
  virtual Intake feed(std::string_view bytes) = 0;
  // Once feed() answered Kind::serve: the whole answer to send.
  virtual std::string serve() = 0;
};

using SessionFactory = std::function<std::unique_ptr<RequestSession>()>;

class LoopbackServer {
 public:
  // Takes over the listening socket `listen_fd`, which it closes.
  LoopbackServer(int listen_fd, ServerLimits limits, SessionFactory sessions);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serves on the calling thread until stop(), then waits for the requests being served. Fails
  // with the system's text when the server cannot watch its sockets.
  Status run();
  // From any thread, also before run() has begun: run() then returns at once.
  void stop();
  // stop(), then waits until the listening socket is closed, so that the port is free, whether
  // or not the requests being served are over. False when that took longer than `limit`.
  bool stop_and_free_port(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
