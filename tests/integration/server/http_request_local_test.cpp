/*
 * Checks http_request_local over real loopback sockets: which bytes go out, how the bytes that
 * come back turn into ok and body, and when connecting and reading end. The tests put up a peer of
 * the kind they need (scripted, silent, trickling, refusing or full), send it a request and
 * compare the result. A peer that answers badly, late or not at all still yields a reply; only the
 * failed connects yield an error. The last test needs no peer and checks the rounding of the limit
 * alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "loopback_server.h"
#include "server/http_request_local.h"

using namespace quillet;
using namespace std::chrono_literals;
using testkit::LoopbackServer;

namespace {

// The whole request as one string, so a comparison with it also pins the order of the headers and
// the blank line at the end.
std::string request_bytes(std::string_view method, std::string_view path, std::uint16_t port) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      method, path, port);
}

}  // namespace

TEST(HttpRequestLocal, RepliesAsTheyCome) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    std::string body;
  };
  const std::string json = R"({"ok":true,"state":"idle"})";
  // The expected values follow two rules. ok needs the reply to begin with the 12 bytes "HTTP/1.1
  // 200", so "2000 odd" passes and HTTP/1.0 does not. The body is what follows the first blank
  // line, trimmed at both ends, and it is kept whatever the status. The literal with \xFF is split
  // because the hex escape would otherwise take the "cd" after it as more digits.
  const Case cases[] = {
      {"200 with JSON", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + json, true,
       json},
      {"404 keeps its body", "HTTP/1.1 404 Not Found\r\n\r\nno such route\n", false,
       "no such route"},
      {"HTTP/1.0 is not ok", "HTTP/1.0 200 OK\r\n\r\n{}", false, "{}"},
      {"nothing after 200 is looked at", "HTTP/1.1 2000 odd\r\n\r\n{}", true, "{}"},
      {"fewer than 12 bytes", "HTTP/1.1 20", false, ""},
      {"no blank line", "HTTP/1.1 200 OK\r\nX-A: b\r\n", true, ""},
      {"blank body", "HTTP/1.1 200 OK\r\n\r\n  \r\n\t\n ", true, ""},
      {"blanks around JSON", "HTTP/1.1 200 OK\r\n\r\n \r\n" + json + "\n\n ", true, json},
      {"Unicode white space trimmed", "HTTP/1.1 200 OK\r\n\r\n\u3000\u0085\u00a0{}\u2029\u202f\v",
       true, "{}"},
      {"a zero-width space is no white space", "HTTP/1.1 200 OK\r\n\r\n\u200b{}", true, "\u200b{}"},
      {"only the first blank line splits", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", true, "a\r\n\r\nb"},
      {"invalid UTF-8 becomes U+FFFD",
       "HTTP/1.1 200 OK\r\n\r\nab\xFF"
       "cd\xE2\x82",
       true,
       "ab\uFFFD"
       "cd\uFFFD"},
      {"closed without a byte", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.reply);
    auto reply = http_request_local(server.port(), "GET", "/status", 2s);
    // Even a connection closed without a byte must arrive here as a reply, not as an error.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(server.received(), request_bytes("GET", "/status", server.port()));
  }
}

TEST(HttpRequestLocal, SendsExactlyTheRequestBytes) {
  LoopbackServer server("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(http_request_local(server.port(), "POST", "/widget/show", 2s));
  // Everything the client sent until it closed: the request and not one byte more.
  EXPECT_EQ(server.received(), fmt::format("POST /widget/show HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                           server.port()));
}

TEST(HttpRequestLocal, ReadingStopsAtTheCap) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Digits in turn, so that a piece read twice or skipped would show.
  std::string sent_body(100'000 - head.size(), ' ');
  for (std::size_t i = 0; i < sent_body.size(); ++i) {
    sent_body[i] = static_cast<char>('0' + i % 10);
  }
  LoopbackServer server(head + sent_body);
  auto reply = http_request_local(server.port(), "GET", "/status", 2s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  // The chunk that reaches 65,536 bytes is the last one read; it holds at most 512 bytes.
  const std::size_t read = head.size() + reply->body.size();
  // The digits hold no white space to trim, so the body's size shows what was read. With a head of
  // 19 bytes, the body must have 65,517 to 66,028 of the 99,981 bytes sent.
  EXPECT_GE(read, 65'536u);
  EXPECT_LT(read, 65'536u + 512u);
  EXPECT_EQ(reply->body, sent_body.substr(0, reply->body.size()));
}

TEST(HttpRequestLocal, ASilentPeerGivesAnEmptyReplyAfterTheReadLimit) {
  auto server = LoopbackServer::silent();
  const auto start = std::chrono::steady_clock::now();
  auto reply = http_request_local(server.port(), "POST", "/toggle", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // Running out of time while reading is no error: the reply holds what had come, here nothing.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->body, "");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// The limit holds for the whole reply: a peer that sends a byte every 10 ms, each well within the
// limit, is cut off once the limit has passed instead of holding the caller for all its bytes.
TEST(HttpRequestLocal, ATricklingPeerIsCutOffAtTheReadLimit) {
  const std::string full = "HTTP/1.1 200 OK\r\n\r\n" + std::string(60, 'x');
  // The 19 bytes of the head and 60 of the body take about 790 ms at this pace, so at 300 ms only
  // some 30 bytes can have come.
  auto server = LoopbackServer::trickling(full, 10ms);
  const auto start = std::chrono::steady_clock::now();
  auto reply = http_request_local(server.port(), "GET", "/status", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_LT(reply->body.size(), 60u);
  EXPECT_LT(took, 2s);
}

TEST(HttpRequestLocal, ConnectFailuresNameThePortAndTheCause) {
  {
    testkit::RefusingPort nobody;
    auto reply = http_request_local(nobody.port(), "GET", "/status", 2s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), fmt::format("connect 127.0.0.1:{}: Connection refused (os error 111)",
                                         nobody.port()));
  }
  {
    // A listener that never takes the connection: the 800 ms limit holds whatever the read limit.
    testkit::FullListener full;
    const auto start = std::chrono::steady_clock::now();
    // With a read limit of 30 s, a connect that wrongly used it would run far past the 2 s allowed
    // below.
    auto reply = http_request_local(full.port(), "GET", "/status", 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              fmt::format("connect 127.0.0.1:{}: connection timed out", full.port()));
    EXPECT_GE(took, 790ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(HttpRequestLocal, ReceiveLimitInWholeMillisecondsRoundedUp) {
  // Rounding down would turn 1 ns into a limit of zero; only a limit that is zero already stays
  // so.
  const std::pair<std::chrono::nanoseconds, std::chrono::milliseconds> cases[] = {
      {1'000'000'100ns, 1001ms}, {30s, 30'000ms}, {800ms, 800ms}, {1ns, 1ms}, {0ns, 0ms},
  };
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(receive_limit(limit), expected) << limit.count() << " ns";
  }
}
