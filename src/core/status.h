#pragma once
// The status object: the one snapshot of what the program is doing that the pages, the control
// endpoint and the command line read. Built afresh on every request, field by field, so its parts
// may belong to slightly different moments.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/core.h"

namespace quillet {

// {"engine","hotkey","last","phase","port","setup","startedMs","wayland"}.
nlohmann::json status_json(const Core& core);

SetupState setup_snapshot(const Core& core);

// The hotkey status text's first word as the status object reports it: "registered",
// "failed" or "off", anything else "unknown".
std::string_view hotkey_state_word(std::string_view status_text);

}  // namespace quillet
