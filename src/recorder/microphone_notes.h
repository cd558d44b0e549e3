#pragma once
// What the process knows about its microphone, for the history and the diagnostics: the device
// the last start chose, how the configured microphone was resolved when it was not found as
// configured, and a note about the last capture.

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Called at every start. A note also goes to standard error and to "setup.log".
void set_active_microphone(std::optional<std::string> resolved, std::optional<std::string> note);

std::optional<std::string> microphone_fallback_note();
std::optional<std::string> resolved_microphone();
std::optional<std::string> capture_note();
void set_capture_note(std::string_view text);

}  // namespace quillet
