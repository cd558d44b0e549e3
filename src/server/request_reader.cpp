/*
 * Runs the bytes of a connection through http-parser in bounded pieces and builds the request from
 * its callbacks. The static callbacks find their RequestReader through the parser's data pointer,
 * then fill request_, count body bytes and set state_. Both a callback and feed() itself can end
 * the reading, and state_ is where they meet: once it leaves State::more, nothing more is parsed.
 */
#include "server/request_reader.h"

#include <http_parser.h>

#include <algorithm>

namespace quillet {

namespace {

// The four-iterator std::equal compares lengths too, so "Hos" does not match "Host". Only A to Z
// are folded, whatever the locale.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// These texts spell the limits out, so they must change together with HEAD_LIMIT,
// HEADER_LINES_LIMIT and BODY_LIMIT.
constexpr char TOO_LARGE_HEAD[] =
    "the request head is too large — at most 64 KiB and 100 header lines are accepted";
constexpr char TOO_LARGE_BODY[] = "the request body is too large — at most 64 KiB is accepted";
constexpr char MALFORMED[] = "the request is not well-formed HTTP/1.1";

}  // namespace

std::size_t HttpRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::optional<std::string> HttpRequest::value(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct RequestReader::Parser {
  http_parser parser{};
  http_parser_settings settings{};

  static RequestReader& reader(http_parser* p) { return *static_cast<RequestReader*>(p->data); }

  static int on_url(http_parser* p, const char* at, std::size_t length) {
    // Appends, because a target split between two feeds arrives in two calls.
    reader(p).request_.target.append(at, length);
    return 0;
  }
  static int on_header_field(http_parser* p, const char* at, std::size_t length) {
    RequestReader& r = reader(p);
    // A name after a value opens a new header line, while a name after a name continues it: "Ho"
    // then "st" gives one "Host". The 101st line is refused before an entry is made for it.
    if (r.request_.headers.empty() || r.in_value_) {
      if (r.request_.headers.size() == HEADER_LINES_LIMIT) {
        r.refuse(431, TOO_LARGE_HEAD);
        return 1;
      }
      r.request_.headers.emplace_back();
      r.in_value_ = false;
    }
    r.request_.headers.back().first.append(at, length);
    return 0;
  }
  static int on_header_value(http_parser* p, const char* at, std::size_t length) {
    RequestReader& r = reader(p);
    r.in_value_ = true;
    r.request_.headers.back().second.append(at, length);
    return 0;
  }
  static int on_headers_complete(http_parser* p) {
    RequestReader& r = reader(p);
    r.head_done_ = true;
    r.request_.method = http_method_str(static_cast<http_method>(p->method));
    // Not 1 or 2 on refusal: to the library those mean "no body follows", not "stop".
    if (p->http_major != 1) {
      // Only the major number counts, so HTTP/1.0 passes; a request line without a version is
      // parsed as 0.9 and ends here.
      r.refuse(400, MALFORMED);
      return -1;
    }
    // The flag is tested first because without the header the library leaves content_length at all
    // ones, which would look too large.
    if ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > BODY_LIMIT) {
      r.refuse(413, TOO_LARGE_BODY);
      return -1;
    }
    return 0;
  }
  static int on_body(http_parser* p, const char*, std::size_t length) {
    RequestReader& r = reader(p);
    // A chunked body announces no length, so the bound is also kept as bytes arrive: 65536 pass,
    // one more gives 413.
    r.body_bytes_ += length;
    if (r.body_bytes_ > BODY_LIMIT) {
      r.refuse(413, TOO_LARGE_BODY);
      return 1;
    }
    return 0;
  }
  static int on_message_complete(http_parser* p) {
    RequestReader& r = reader(p);
    if (r.state_ == State::more) {
      r.state_ = State::complete;
    }
    // Whatever follows belongs to a request this connection will not serve.
    http_parser_pause(p, 1);
    return 0;
  }
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {
  http_parser_init(&parser_->parser, HTTP_REQUEST);
  parser_->parser.data = this;
  http_parser_settings_init(&parser_->settings);
  parser_->settings.on_url = Parser::on_url;
  parser_->settings.on_header_field = Parser::on_header_field;
  parser_->settings.on_header_value = Parser::on_header_value;
  parser_->settings.on_headers_complete = Parser::on_headers_complete;
  parser_->settings.on_body = Parser::on_body;
  parser_->settings.on_message_complete = Parser::on_message_complete;
}

// Defined here, where Parser is complete, as the unique_ptr needs in order to delete it.
RequestReader::~RequestReader() = default;

void RequestReader::refuse(int status, std::string text) {
  // The first verdict stands; a later one cannot overwrite its status or text.
  if (state_ != State::more) {
    return;
  }
  state_ = State::refused;
  refusal_status_ = status;
  refusal_text_ = std::move(text);
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  // An empty piece must not reach the parser, which takes length zero as the end of the
  // connection.
  while (state_ == State::more && !bytes.empty()) {
    // The head's bound is ours, counted over the bytes before the blank line; the parser's own
    // (80 KiB) lies beyond it.
    std::string_view piece = bytes;
    if (!head_done_) {
      // Cannot wrap, since a head over the limit has already left the loop. The extra byte makes
      // an overrun visible: at 65536 bytes room is 0, one byte is still parsed, and if the head
      // goes on the count of 65537 gives 431.
      const std::size_t room = HEAD_LIMIT - head_bytes_;
      piece = bytes.substr(0, std::min(bytes.size(), room + 1));
    }
    const std::size_t used =
        http_parser_execute(&parser_->parser, &parser_->settings, piece.data(), piece.size());
    if (!head_done_) {
      head_bytes_ += used;
    }
    // Comes before the error check because a complete request leaves the parser paused, which is
    // also a non-OK errno.
    if (state_ != State::more) {
      break;
    }
    const auto error = static_cast<http_errno>(parser_->parser.http_errno);
    if (error != HPE_OK) {
      refuse(error == HPE_HEADER_OVERFLOW ? 431 : 400,
             error == HPE_HEADER_OVERFLOW ? std::string(TOO_LARGE_HEAD) : std::string(MALFORMED));
      break;
    }
    if (!head_done_ && head_bytes_ > HEAD_LIMIT) {
      refuse(431, TOO_LARGE_HEAD);
      break;
    }
    bytes.remove_prefix(used);
    // Without progress the same piece would be parsed again for ever.
    if (used == 0) {
      break;
    }
  }
  return state_;
}

}  // namespace quillet
