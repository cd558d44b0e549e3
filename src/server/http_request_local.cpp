#include "server/http_request_local.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

using namespace std::chrono_literals;

constexpr auto CONNECT_LIMIT = 800ms;
constexpr auto SEND_LIMIT = 800ms;
constexpr std::size_t CHUNK = 512;
constexpr std::size_t REPLY_CAP = 65'536;
constexpr std::string_view OK_STATUS = "HTTP/1.1 200";
constexpr std::string_view STATUS_PREFIX = "HTTP/1.1 ";

LocalReply parse_reply(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  LocalReply reply;
  reply.ok = text.starts_with(OK_STATUS);
  if (text.starts_with(STATUS_PREFIX) && text.size() >= STATUS_PREFIX.size() + 3) {
    const std::string_view digits = std::string_view(text).substr(STATUS_PREFIX.size(), 3);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reply.status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
  }
  if (const auto blank = text.find("\r\n\r\n"); blank != std::string::npos) {
    reply.body = std::string(trim_white_space(std::string_view(text).substr(blank + 4)));
  }
  return reply;
}

}  // namespace

std::chrono::milliseconds receive_limit(std::chrono::nanoseconds read_limit) {
  if (read_limit <= 0ns) {
    return 0ms;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(read_limit);
}

Result<LocalReply> http_request_local(std::uint16_t port, std::string_view method,
                                      std::string_view path, std::chrono::nanoseconds read_limit) {
  auto stream = platform::LoopbackStream::connect(port, CONNECT_LIMIT);
  if (!stream) {
    return make_error(fmt::format("connect 127.0.0.1:{}: {}", port, stream.error()));
  }
  stream->set_send_limit(SEND_LIMIT);
  // The limit is a deadline for the whole reply: a peer that trickles a byte now and then must
  // not hold the caller (the start-up summon, the command line) past it.
  const bool limited = receive_limit(read_limit) > 0ms;
  const platform::Instant deadline = platform::monotonic_now() + read_limit;
  stream->set_receive_limit(receive_limit(read_limit));  // unlimited stays so

  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      method, path, port);
  if (auto sent = stream->send_all(request); !sent) {
    return make_error(fmt::format("send: {}", sent.error()));
  }

  // The endpoint closes after its answer, so the end of the stream is the end of the reply. A
  // failed or timed-out receive, or the deadline, ends the reply too: whatever came is all there
  // is.
  std::string bytes;
  std::array<char, CHUNK> chunk;
  while (bytes.size() < REPLY_CAP) {
    if (limited) {
      const auto left = deadline - platform::monotonic_now();
      if (left <= 0ns) {
        break;
      }
      stream->set_receive_limit(receive_limit(left));
    }
    auto got = stream->receive(chunk);
    if (!got || *got == 0) {
      break;
    }
    bytes.append(chunk.data(), *got);
  }
  return parse_reply(bytes);
}

}  // namespace quillet
