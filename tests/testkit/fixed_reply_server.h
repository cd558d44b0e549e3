#pragma once
// A plain HTTP responder on 127.0.0.1 for benchmarks: every connection gets one request read up
// to its blank line, then the same fixed bytes, then the close, the way the app's control
// endpoint serves a connection. It does nothing else (no parsing, no routing), so it is the
// floor against which the endpoint's own cost is measured.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testkit {

class FixedReplyServer {
 public:
  // `reply` is the whole answer on the wire, status line to body; `workers` threads accept.
  explicit FixedReplyServer(std::string reply, int workers = 2);
  ~FixedReplyServer();
  FixedReplyServer(const FixedReplyServer&) = delete;
  FixedReplyServer& operator=(const FixedReplyServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quillet::testkit
