#include "text/strict_json.h"

#include <string>

namespace quillet {

using nlohmann::json;

Result<json> parse_strict_json(std::string_view text, const json::parser_callback_t& watch) {
  // The parser would skip a byte-order mark on its own; our files never start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_error("unexpected byte-order mark");
  }
  try {
    return json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // The messages start with an internal tag ("[json.exception.parse_error.101] ").
    std::string_view message = e.what();
    if (auto end = message.find("] "); message.starts_with('[') && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    return make_error(std::string(message));
  }
}

}  // namespace quillet
