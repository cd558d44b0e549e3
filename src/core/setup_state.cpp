/*
 * Turns a SetupState into JSON through ordered_json, which keeps insertion order where plain json
 * would sort the keys.
 */
#include "core/setup_state.h"

namespace quillet {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json setup_state_json(const SetupState& state) {
  // Starts as an object, so the four assignments below fix the key order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = state.running;
  out["step"] = state.step;
  out["error"] = text_or_null(state.error);
  out["model"] = text_or_null(state.model);
  return out;
}

}  // namespace quillet
