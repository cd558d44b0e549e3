/*
 * Turns the start-with-the-computer switch into reads and writes of the platform's autostart
 * entry. Nothing is cached: turning the entry on works out the program path afresh, and
 * apply_autostart answers with the entry read back after the write.
 */
#include "shell/autostart.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/autostart.h"
#include "platform/env.h"
#include "platform/executable_path.h"

namespace quillet {

namespace fs = std::filesystem;

Result<fs::path> autostart_program() {
  // env_var reads a value that is not valid text as unset, which is what we want here.
  if (auto appimage = platform::env_var("APPIMAGE")) {
    // With an error code, exists reports trouble instead of throwing; a path that cannot be
    // checked counts as absent and the executable is used.
    std::error_code ec;
    if (fs::exists(fs::path(*appimage), ec)) {
      return fs::path(*appimage);
    }
  }
  auto exe = platform::executable_path();
  if (!exe) {
    return make_error(fmt::format("cannot locate the executable: {}", exe.error()));
  }
  return exe;
}

Status write_autostart_entry(bool enable) {
  if (enable) {
    auto program = autostart_program();
    // Without a program path nothing is written, so an entry already there stays as it was.
    if (!program) {
      return make_error(program.error());
    }
    return platform::write_autostart_entry(AUTOSTART_NAME, *program);
  }
  if (!autostart_enabled()) {
    return {};
  }
  return platform::remove_autostart_entry(AUTOSTART_NAME);
}

bool autostart_enabled() {
  auto entry = platform::read_autostart_entry(AUTOSTART_NAME);
  // Two layers: the read worked, and it found an entry.
  return entry && entry->has_value();
}

Result<bool> apply_autostart(bool enable) {
  if (auto written = write_autostart_entry(enable); !written) {
    return make_error(written.error());
  }
  return autostart_enabled();
}

}  // namespace quillet
