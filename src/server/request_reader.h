#pragma once
// Reads one HTTP/1.1 request of the control endpoint from the bytes of its connection, as they
// come, within fixed bounds: a head of at most HEAD_LIMIT bytes and HEADER_LINES_LIMIT header
// lines (431 beyond), a body of at most BODY_LIMIT bytes (413 beyond), anything that is not
// HTTP/1.x a 400. The endpoint answers one request per connection, so bytes after the first
// request are never looked at. The framing itself is the http-parser library's.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;
inline constexpr std::size_t HEADER_LINES_LIMIT = 100;
// Nothing the endpoint accepts has a body worth reading; a large one is refused.
inline constexpr std::size_t BODY_LIMIT = 64 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;

  // Header names compare without regard to ASCII case.
  std::size_t count(std::string_view name) const;
  // The first value under the name.
  std::optional<std::string> value(std::string_view name) const;
};

class RequestReader {
 public:
  enum class State { more, complete, refused };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes of the connection. Once the state is complete or refused, it stays so
  // and further bytes are ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // When complete: the request (its body is read and dropped).
  const HttpRequest& request() const { return request_; }
  // When refused: the status to answer (400, 413 or 431) and the sentence for the body.
  int refusal_status() const { return refusal_status_; }
  const std::string& refusal_text() const { return refusal_text_; }

  struct Parser;

 private:
  friend struct Parser;
  void refuse(int status, std::string text);

  std::unique_ptr<Parser> parser_;
  State state_ = State::more;
  HttpRequest request_;
  std::size_t head_bytes_ = 0;
  std::size_t body_bytes_ = 0;
  bool head_done_ = false;
  bool in_value_ = false;
  int refusal_status_ = 0;
  std::string refusal_text_;
};

}  // namespace quillet
