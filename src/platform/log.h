#pragma once
// The program's voice on standard error: every note is one line, "[quillet] " and the text,
// handed to stderr in a single write so that lines from concurrent threads never interleave.
// The text carries no newline of its own; the line's end is added here.

#include <string_view>

namespace quillet::platform {

void log_line(std::string_view text);

}  // namespace quillet::platform
