#pragma once
// The text field the pastes land in (tests/integration/paste/paste_target.cpp), started on an X
// rig: a window of its own holding the keyboard focus, with a state folder the test reads (its
// text, the key events it saw).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "background_program.h"
#include "testkit.h"
#include "x11_rig.h"

namespace quillet::testkit {

class PasteTarget {
 public:
  // Starts `program` and returns once its field has the focus of an active window. Should the
  // window manager not hand the new window the focus within a few seconds (seen on overloaded
  // machines), the rig maps and focuses it itself. Throws, with the program's log, when it never
  // gets the focus within `patience`.
  PasteTarget(X11Rig& rig, const std::filesystem::path& program, const EnvList& extra_env = {},
              std::chrono::milliseconds patience = std::chrono::seconds(60));
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;

  std::string text() const;
  // Waits until the field holds exactly `expected`.
  bool shows(const std::string& expected,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // One line per key event, in order ("down Control", "up V", ...).
  std::vector<std::string> keys() const;

 private:
  std::filesystem::path state() const { return dir_ / "state"; }
  std::string log() const;

  X11Rig& rig_;
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace quillet::testkit
