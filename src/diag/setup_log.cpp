#include "diag/setup_log.h"

#include <string>

#include "platform/file.h"
#include "platform/local_data_dir.h"
#include "platform/log.h"

namespace quillet {

void append_setup_log(std::string_view message) {
  const auto folder = local_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string line(message);
  line.push_back('\n');
  // Appending makes every write land at the current end, also against other processes.
  (void)platform::append_to_file(folder / "setup.log", line);
}

void log_note(std::string_view message) {
  platform::log_line(message);
  append_setup_log(message);
}

}  // namespace quillet
