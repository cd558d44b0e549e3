#pragma once
// The whole desktop for one end-to-end test: the app rig (X server, window manager, tray host,
// user folders, a port of its own), a PulseAudio server with the virtual microphone, a speech
// model installed under a custom id, and the web engine's debugging port, through which the
// page scripts in this folder drive the app's own pages with node.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_rig.h"
#include "paste_target.h"
#include "pulse_rig.h"

namespace quillet::testkit {

// The id the test model is installed under: "ggml-e2e.bin" in the models folder.
inline constexpr const char* E2E_MODEL_ID = "e2e";

// The text field the pastes land in, on the desktop's display, unscaled whatever the app's scale.
class FocusedField : public PasteTarget {
 public:
  explicit FocusedField(X11Rig& x)
      : PasteTarget(x, QUILLET_PASTE_TARGET, {{"QT_SCALE_FACTOR", "1"}}) {}
};

class E2eDesktop {
 public:
  struct Options {
    // The speech model installed as E2E_MODEL_ID; none leaves the models folder empty.
    std::optional<std::filesystem::path> model;
    // The desktop's monitors (X11Rig::Options); none for the one of 1280 x 800.
    std::vector<std::pair<int, int>> monitors;
  };
  E2eDesktop() : E2eDesktop(Options{}) {}
  explicit E2eDesktop(Options options);
  ~E2eDesktop();

  AppRig& rig() { return rig_; }
  X11Rig& x() { return rig_.x(); }
  PulseRig& pulse() { return pulse_; }

  // Settings for this desktop: the rig's port and the installed model, changed by `edit`.
  template <class Edit>
  void write_settings(Edit edit) {
    rig_.write_settings([&](Settings& s) {
      s.model = E2E_MODEL_ID;
      edit(s);
    });
  }

  // Takes the installed model file away again, as if the user had deleted it.
  void remove_model();

  // Starts the app with its debugging port open and waits for its endpoint and its widget's
  // page; throws with the app's log when either does not come.
  void start_app(const std::vector<std::pair<std::string, std::string>>& env = {});
  void stop_app();
  BackgroundProgram& app() { return *app_; }
  std::string app_log() const { return rig_.log(); }
  std::string cdp_url() const;

  // Runs one of this folder's page scripts: node SCRIPT CDP_URL SCREENSHOT_DIR ARGS...
  struct ScriptRun {
    int code = -1;
    std::string out, err;
    bool ok() const { return code == 0; }
  };
  ScriptRun script(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::seconds limit = std::chrono::seconds(120));
  // The folder this test's screenshots go to, made on first use.
  std::filesystem::path screenshot_dir() const;

  std::optional<nlohmann::json> status() { return rig_.request_json("GET", "/status"); }
  // Waits until GET /status satisfies `done`; answers the last status read.
  template <class Predicate>
  std::optional<nlohmann::json> wait_status(Predicate done, std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> last;
    wait_until(
        [&] {
          last = status();
          return last && done(*last);
        },
        limit, std::chrono::milliseconds(100));
    return last;
  }

  // Chooses the `n`-th item (from 1) of the app's tray menu as a user does: a right click on the
  // icon in the tray host, then the arrow keys and Return in the menu. False when the icon or
  // the menu did not appear within `limit`.
  bool choose_tray_item(int n, std::chrono::milliseconds limit);

  // The scale the app's windows were asked to use (QT_SCALE_FACTOR), 1 when unset.
  static double scale();

 private:
  std::filesystem::path model_file() const;

  AppRig rig_;
  PulseRig pulse_;
  ReservedPort cdp_port_;
  std::unique_ptr<BackgroundProgram> app_;
};

// A human-readable dump of a JSON value for failure messages.
std::string dump(const std::optional<nlohmann::json>& value);

// A program's JSON output, or a string "unparsable: TEXT" that no expected value equals.
nlohmann::json parse_output(const std::string& text);

}  // namespace quillet::testkit
