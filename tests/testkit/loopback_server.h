#pragma once
// Small servers on 127.0.0.1 for the client tests, on raw sockets so that a test decides every
// byte of the reply (and can misbehave in ways no HTTP server would).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quillet::testkit {

// Serves one connection on an ephemeral port: reads the request up to its blank line, then sends
// `reply` and closes its side, or, when silent, never answers. Every byte the client sent is kept.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply) : LoopbackServer(std::move(reply), false) {}
  // A peer that accepts and reads but never answers, until the server is destroyed.
  static LoopbackServer silent() { return LoopbackServer("", true); }
  // A peer that sends `reply` one byte at a time, `gap` apart, for as long as the client reads.
  static LoopbackServer trickling(std::string reply, std::chrono::milliseconds gap) {
    return LoopbackServer(std::move(reply), false, gap);
  }
  ~LoopbackServer();
  LoopbackServer(LoopbackServer&&) = delete;

  std::uint16_t port() const { return port_; }
  // What the client sent, once the connection ended (waiting a few seconds for it); empty when
  // no client came.
  std::string received();
  bool connected();

 private:
  LoopbackServer(std::string reply, bool silent,
                 std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  void serve();

  std::string reply_;
  bool silent_ = false;
  std::chrono::milliseconds gap_{0};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool connected_ = false;
  bool done_ = false;
  std::string received_;
  std::thread thread_;
};

// A port on which nothing listens: bound, so that no one else takes it meanwhile, but never
// listening, so a connection is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port held for the object's life by a socket that is bound (with SO_REUSEADDR) but
// never listens: the system hands the port to no other socket, while the program under test,
// whose listeners bind with SO_REUSEADDR as well, can still listen on it. A port picked free and
// closed again could be taken by a test running beside this one before the program binds it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A listener whose queue is full: the next connection is never accepted and never refused.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quillet::testkit
