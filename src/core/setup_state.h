#pragma once
// How far the background speech-engine setup has got, as the settings page and the status
// object show it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet {

// Fields in the order the setup's own reply lists them.
struct SetupState {
  bool running = false;
  std::string step;
  std::optional<std::string> error;  // the last run's failure; none while running and after success
  std::optional<std::string> model;  // the model being set up; only while a run is under way
  // The failure as the downloaders reported it, for the diagnostics and "setup.log"; `error` is
  // what a person reads. Not part of the JSON form.
  std::optional<std::string> detail;

  bool operator==(const SetupState&) const = default;
};

// {"running","step","error","model"} in that order, an absent text as null.
nlohmann::ordered_json setup_state_json(const SetupState& state);

}  // namespace quillet
