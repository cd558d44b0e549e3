/*
 * Feeds raw HTTP bytes to a RequestReader and checks whether it ends up wanting more, complete or
 * refused. A table of requests probes the limits on header lines, head and body size, and each
 * entry goes through two readers, one given the bytes at once and one given them singly. A second
 * test looks up headers of a parsed request by name.
 */
#include "server/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillet {
namespace {

using State = RequestReader::State;

std::string headers(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "X-" + std::to_string(i) + ": v\r\n";
  }
  return out;
}

TEST(RequestReader, ReadsOneRequestWithinItsBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    int status;          // when refused
    const char* target;  // when complete
  };
  // This already holds one header line, so headers(99) makes 100 lines, which pass, and
  // headers(100) makes 101, refused with 431. In the case just under the limit, 12 is the 7
  // characters of "X-Big: ", the 4 closing line-break characters and 1 to spare, so the head is
  // HEAD_LIMIT - 1 bytes.
  const std::string start = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  const Case cases[] = {
      {"plain", start + "\r\n", State::complete, 0, "/status"},
      {"incomplete", start, State::more, 0, nullptr},
      {"with a body", "POST /start HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", State::complete, 0,
       "/start"},
      {"chunked body",
       "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       State::complete, 0, "/start"},
      {"body still coming", "POST /start HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", State::more, 0,
       nullptr},
      // Two requests in one segment: the first is the one, the second is never looked at.
      {"pipelined", "POST /toggle HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\n\r\n", State::complete, 0,
       "/toggle"},
      {"100 header lines", start + headers(99) + "\r\n", State::complete, 0, "/status"},
      {"101 header lines", start + headers(100) + "\r\n", State::refused, 431, nullptr},
      {"10,000 header lines, never ended", start + headers(10'000), State::refused, 431, nullptr},
      {"head just under 64 KiB",
       start + "X-Big: " + std::string(HEAD_LIMIT - start.size() - 12, 'a') + "\r\n\r\n",
       State::complete, 0, "/status"},
      {"head over 64 KiB", start + "X-Big: " + std::string(HEAD_LIMIT, 'a') + "\r\n\r\n",
       State::refused, 431, nullptr},
      {"target over 64 KiB", "GET /" + std::string(HEAD_LIMIT, 'a'), State::refused, 431, nullptr},
      {"body over 64 KiB", "POST /start HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", State::refused,
       413, nullptr},
      {"no version", "GET /status\r\n\r\n", State::refused, 400, nullptr},
      {"HTTP/2", "GET /status HTTP/2.0\r\n\r\n", State::refused, 400, nullptr},
      {"bad length", "POST /start HTTP/1.1\r\nContent-Length: -5\r\n\r\n", State::refused, 400,
       nullptr},
      {"garbage", std::string("\x16\x03\x01\x02\x00", 5), State::refused, 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At once, and byte by byte: the outcome must not depend on how the bytes arrive.
    RequestReader whole;
    RequestReader bytewise;
    whole.feed(c.bytes);
    // Feeding goes on after a final state is reached, so later bytes must not change it: in the
    // pipelined case the target stays /toggle.
    for (char byte : c.bytes) {
      bytewise.feed(std::string_view(&byte, 1));
    }
    for (const RequestReader* r : {&whole, &bytewise}) {
      // A mismatch ends the test here, so the accessors below are read only in the state they
      // belong to.
      ASSERT_EQ(r->state(), c.state);
      if (c.state == State::refused) {
        EXPECT_EQ(r->refusal_status(), c.status);
        EXPECT_FALSE(r->refusal_text().empty());
      }
      if (c.state == State::complete) {
        EXPECT_EQ(r->request().target, c.target);
      }
    }
  }
}

TEST(RequestReader, HeaderNamesIgnoreCaseAndRepeatsAreCounted) {
  RequestReader r;
  ASSERT_EQ(r.feed("HEAD /status?x=%2F HTTP/1.0\r\nhost: a\r\nHOST: b\r\nOrigin: null\r\n\r\n"),
            State::complete);
  EXPECT_EQ(r.request().method, "HEAD");
  // The target keeps its query, and %2F is not decoded.
  EXPECT_EQ(r.request().target, "/status?x=%2F");
  EXPECT_EQ(r.request().count("Host"), 2u);
  // Of the two Host lines, value gives the first; only count reveals the repeat.
  EXPECT_EQ(r.request().value("host"), "a");
  EXPECT_EQ(r.request().value("origin"), "null");
  EXPECT_EQ(r.request().value("Referer"), std::nullopt);
}

}  // namespace
}  // namespace quillet
