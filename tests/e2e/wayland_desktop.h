#pragma once
// The whole Wayland desktop for one end-to-end test: sway or KDE Plasma with XWayland (the
// Wayland rig; on KDE the app is on the desktop's session bus), a
// PulseAudio server with the virtual microphone, user folders, a port of its own and the speech
// model installed as E2E_MODEL_ID. The app starts as a user's session starts it: WAYLAND_DISPLAY
// and DISPLAY set, no platform plugin chosen for it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "background_program.h"
#include "e2e_rig.h"
#include "loopback_server.h"
#include "pulse_rig.h"
#include "settings/settings.h"
#include "testkit.h"
#include "wayland_rig.h"

namespace quillet::testkit {

class WaylandDesktop {
 public:
  explicit WaylandDesktop(const std::filesystem::path& model,
                          WaylandRig::Options desktop = WaylandRig::Options{});
  ~WaylandDesktop();

  WaylandRig& wl() { return wl_; }
  PulseRig& pulse() { return pulse_; }
  const IsolatedUserDirs& dirs() const { return dirs_; }

  // Starts the app and waits for its endpoint and its widget on the screen; throws with the
  // app's log when either does not come.
  void start_app(const EnvList& env = {});
  std::string app_log() const;

  struct Run {
    int code = -1;
    std::string out, err;
  };
  // The program itself as a command-line tool (--toggle, --status).
  Run run(const std::vector<std::string>& args);
  // One dictation by the command line (`quillet --toggle` twice, speech played between), as a
  // desktop's own key bound to it runs it; the history's newest entry. Throws, with the app's
  // log, when a toggle is refused or no entry comes of it.
  nlohmann::json dictate();
  std::optional<nlohmann::json> request_json(const std::string& method, const std::string& path);

 private:
  WaylandRig wl_;
  PulseRig pulse_;
  IsolatedUserDirs dirs_;
  TempDir runtime_;
  ReservedPort port_;
  ScopedEnv env_;
  std::unique_ptr<BackgroundProgram> app_;
};

// The paste target on the Wayland desktop, holding the focus: a native Wayland window (Qt's
// Wayland plugin), or with `through_xwayland` an X11 window of XWayland's.
class WaylandField {
 public:
  // `ignores_keys`: a field that does nothing with the paste keys.
  explicit WaylandField(WaylandRig& rig, bool through_xwayland = false, bool ignores_keys = false);
  std::string text() const;
  bool shows(const std::string& expected,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether the compositor's focus is on this field's window.
  bool has_focus();
  int pid() const { return program_->pid(); }

 private:
  WaylandRig& rig_;
  bool x11_;
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace quillet::testkit
