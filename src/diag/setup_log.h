#pragma once
// "setup.log" in the local data folder: the program's one persistent log. Every line is exactly
// the message; no time stamp, no prefix. Failures lose the line silently.

#include <string_view>

namespace quillet {

void append_setup_log(std::string_view message);

// A note the user may need later: one "[quillet] " line on standard error, and the bare message
// appended to "setup.log".
void log_note(std::string_view message);

}  // namespace quillet
