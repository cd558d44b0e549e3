#pragma once
// One HTTP/1.1 request without a body to a port on 127.0.0.1, written and read as raw bytes: the
// only server it ever talks to is our own control endpoint, which answers and closes, so no HTTP
// library is needed to understand the reply.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet {

struct LocalReply {
  bool ok = false;   // the reply's first 12 bytes are "HTTP/1.1 200"
  int status = 0;    // the three digits after "HTTP/1.1 ", 0 when the reply does not start so
  std::string body;  // after the first blank line, without white space at either end
};

// Connects within 800 ms, sends within 800 ms per blocked send, and reads the reply for at most
// `read_limit` in all (a reply still coming then is cut there), keeping at most 64 KiB and a chunk.
// Fails only before the reply: "connect 127.0.0.1:{port}: {cause}" or "send: {cause}"; a reply
// that ends early or never comes is a reply, not a failure.
Result<LocalReply> http_request_local(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::chrono::nanoseconds read_limit);

// The receive limit that `read_limit` sets: whole milliseconds, rounded up, so that a limit of a
// fraction of a millisecond still waits. Zero (no limit) for a limit that is not positive.
std::chrono::milliseconds receive_limit(std::chrono::nanoseconds read_limit);

}  // namespace quillet
