#pragma once
// The clean-up's one way to write a log line: "[quillet] " and the message on standard error,
// the message alone appended to "setup.log". A failure of either write is ignored.

#include <string_view>

namespace quillet {

void log_cleanup_line(std::string_view message);

// "cleanup skipped — " and the reason, through `log_cleanup_line`.
void log_cleanup_skip(std::string_view reason);

}  // namespace quillet
