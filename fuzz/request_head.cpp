// The endpoint's request reading on arbitrary bytes, as they may come from any local process:
// it must never crash, must stay within its bounds, and must come to the same request whether
// the bytes arrive at once or in two pieces (the first byte of the input picks the split).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/request_reader.h"

namespace {

bool same(const quillet::RequestReader& a, const quillet::RequestReader& b) {
  if (a.state() != b.state()) {
    return false;
  }
  if (a.state() == quillet::RequestReader::State::refused) {
    return a.refusal_status() == b.refusal_status();
  }
  if (a.state() == quillet::RequestReader::State::complete) {
    return a.request().method == b.request().method && a.request().target == b.request().target &&
           a.request().headers == b.request().headers;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  quillet::RequestReader whole;
  whole.feed(bytes);
  quillet::RequestReader pieces;
  pieces.feed(bytes.substr(0, split));
  pieces.feed(bytes.substr(split));
  if (!same(whole, pieces)) {
    std::abort();
  }
  if (whole.state() == quillet::RequestReader::State::refused) {
    const int status = whole.refusal_status();
    if (status != 400 && status != 413 && status != 431) {
      std::abort();
    }
  }
  if (whole.state() == quillet::RequestReader::State::complete) {
    const auto& req = whole.request();
    if (req.method.empty() || req.headers.size() > quillet::HEADER_LINES_LIMIT) {
      std::abort();
    }
  }
  return 0;
}
