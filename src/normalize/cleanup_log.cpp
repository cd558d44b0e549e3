/*
 * Sends clean-up messages to the shared log, putting a fixed prefix before the reason of a skip.
 */
#include "normalize/cleanup_log.h"

#include <string>

#include "diag/setup_log.h"

namespace quillet {

void log_cleanup_line(std::string_view message) {
  log_note(message);
}

void log_cleanup_skip(std::string_view reason) {
  std::string message = "cleanup skipped — ";
  message.append(reason);
  log_cleanup_line(message);
}

}  // namespace quillet
