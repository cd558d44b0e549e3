// The endpoint's route table on arbitrary request lines: the method is everything before the
// first space, the target everything after it, as received (still percent-encoded).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/control_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto space = line.find(' ');
  const std::string_view method = line.substr(0, space);
  const std::string_view target = space == line.npos ? std::string_view() : line.substr(space + 1);
  const quillet::RouteMatch match = quillet::match_route(method, target);
  if ((match.kind == quillet::RouteMatch::Kind::found) != (match.route != nullptr)) {
    std::abort();
  }
  if (match.kind == quillet::RouteMatch::Kind::wrong_method && match.allow.empty()) {
    std::abort();
  }
  return 0;
}
