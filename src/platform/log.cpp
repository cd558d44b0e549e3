/*
 * Builds the complete line, prefix and newline included, before one fwrite sends it to stderr.
 */
#include "platform/log.h"

#include <cstdio>
#include <string>

namespace quillet::platform {

void log_line(std::string_view text) {
  std::string line = "[quillet] ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quillet::platform
