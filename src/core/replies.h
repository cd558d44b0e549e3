#pragma once
// The refusal that the core's commands answer with: {"error":<text>,"ok":false}. A page and the
// control endpoint read the text under "error" and show it as it stands, so it must say what the
// user can do.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet {

inline nlohmann::json refusal(std::string_view error) {
  return {{"error", error}, {"ok", false}};
}

}  // namespace quillet
