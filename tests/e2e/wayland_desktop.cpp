/*
 * Runs the real app in a Wayland session made for one test and drives it by its command line, by
 * HTTP through curl and by speech played to the virtual microphone. The constructor points the
 * environment, model and settings at test folders, so the app must be started after it, and a
 * dictation needs an app whose endpoint already answers. The paste target reports through files in
 * a state folder, which the field's methods read. Waits poll, and setup steps that fail throw with
 * a log where there is one.
 */
#include "wayland_desktop.h"

#include <stdexcept>
#include <system_error>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Applies to each of start_app's two waits separately, so a start may take about 240 s before it
// fails.
constexpr auto START_LIMIT = 120s;
constexpr const char* WIDGET_TITLE = "Quillet";

// A missing file reads as empty text, so a log can be quoted in an error even if its program never
// wrote one.
std::string read_if_there(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? read_file(file) : std::string();
}

}  // namespace

WaylandDesktop::WaylandDesktop(const fs::path& model, WaylandRig::Options desktop) : wl_(desktop) {
  // The XDG rules want the runtime folder open to its owner alone, which is mode 0700.
  fs::permissions(runtime_.path(), fs::perms::owner_all);
  // libwayland looks up a plain socket name in WAYLAND_DISPLAY in this folder, so only an absolute
  // path still reaches a compositor whose socket lies elsewhere.
  env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
  env_.set("HOME", (dirs_.root() / "home").string());
  env_.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env_.set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
  // The app chooses its windows' platform itself, as it does in a user's session.
  env_.set("QT_QPA_PLATFORM", std::nullopt);
  // The address is set even for a desktop without a bus, so the app does not pick up the bus of
  // the session that runs the tests.
  env_.set("DBUS_SESSION_BUS_ADDRESS", wl_.bus_address().empty()
                                           ? "unix:path=" + (wl_.dir() / "no-bus").string()
                                           : wl_.bus_address());
  // Values from the tester's shell are removed here; a test that wants one of these passes it to
  // start_app.
  env_.set("QUILLET_SKIP_HOTKEY", std::nullopt);
  env_.set("QUILLET_FORCE_SHOW_WIDGET", std::nullopt);
  env_.set("QUILLET_WAYLAND_IGNORE", std::nullopt);
  env_.set("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");

  const fs::path file =
      dirs_.local() / "quillet" / "models" / (std::string("ggml-") + E2E_MODEL_ID + ".bin");
  fs::create_directories(file.parent_path());
  std::error_code ec;
  // A link spares copying the model for each test. Where links cannot be made the file is copied,
  // and a failure of that throws.
  fs::create_symlink(model, file, ec);
  if (ec) {
    fs::copy_file(model, file);
  }
  Settings s = default_settings();
  // The app has to listen on the port that request_json puts in its URLs, so this is saved before
  // any start.
  s.port = port_.port();
  s.model = E2E_MODEL_ID;
  if (const auto saved = save_settings(s); !saved) {
    throw std::runtime_error("settings: " + saved.error());
  }
}

// The app is stopped while the compositor, sound server and folders it uses still exist; the
// members go only after this body. app_ is null when start_app was never called.
WaylandDesktop::~WaylandDesktop() {
  if (app_) {
    app_->stop();
  }
}

void WaylandDesktop::start_app(const EnvList& env) {
  app_ = std::make_unique<BackgroundProgram>(QUILLET_BINARY, std::vector<std::string>{}, env,
                                             "/dev/null", wl_.dir() / "app.log");
  // Refused connections and replies that are not JSON both come back as nullopt, so they just lead
  // to another try.
  if (!wait_until([&] { return request_json("GET", "/status").has_value(); }, START_LIMIT, 100ms)) {
    throw std::runtime_error("the app's endpoint never answered:\n" + app_log());
  }
  // An answering endpoint does not prove that the window is up, and a window that exists but is
  // not viewable does not count either.
  if (!wait_until(
          [&] {
            const auto widget = wl_.x_window_named(WIDGET_TITLE);
            return widget && widget->viewable;
          },
          START_LIMIT, 100ms)) {
    throw std::runtime_error("the widget never showed:\n" + app_log());
  }
}

std::string WaylandDesktop::app_log() const {
  return read_if_there(wl_.dir() / "app.log");
}

WaylandDesktop::Run WaylandDesktop::run(const std::vector<std::string>& args) {
  Run run;
  auto done = platform::run_process({.program = QUILLET_BINARY, .args = args, .time_limit = 300s});
  if (!done) {
    run.err = done.error();
    return run;
  }
  // -2 marks a run cut off at the time limit, while -1, left from Run's default, marks one that
  // could not be run at all.
  run.code = done->timed_out ? -2 : done->exit_code;
  run.out = done->out;
  run.err = done->err;
  return run;
}

json WaylandDesktop::dictate() {
  // The reply is compared as a whole object, so another phase or an extra field fails here, before
  // speech is played to an app that is not recording.
  const Run started = run({"--toggle"});
  if (started.code != 0 ||
      parse_output(started.out) != json({{"ok", true}, {"phase", "recording"}})) {
    throw std::runtime_error("--toggle did not start a recording: " + started.out + started.err +
                             "\n" + app_log());
  }
  pulse_.play(jfk_wav());
  const Run stopped = run({"--toggle"});
  if (stopped.code != 0 || !parse_output(stopped.out).value("ok", false)) {
    throw std::runtime_error("--toggle did not stop it: " + stopped.out + stopped.err + "\n" +
                             app_log());
  }
  const auto history = request_json("GET", "/history");
  if (!history || !history->contains("entries") || (*history)["entries"].empty()) {
    throw std::runtime_error("no history entry:\n" + app_log());
  }
  return (*history)["entries"][0];
}

std::optional<json> WaylandDesktop::request_json(const std::string& method,
                                                 const std::string& path) {
  const auto curl = platform::find_tool("curl");
  if (!curl) {
    return std::nullopt;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port_.port()) + path;
  // curl gives up at 60 s, before the 70 s limit on the process. Without its --fail option an HTTP
  // error status still exits with 0, so a JSON error body is returned like any other.
  auto done = platform::run_process({.program = *curl,
                                     .args = {"-sS", "--max-time", "60", "-X", method, url},
                                     .time_limit = 70s});
  if (!done || done->exit_code != 0) {
    return std::nullopt;
  }
  auto parsed = json::parse(done->out, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

WaylandField::WaylandField(WaylandRig& rig, bool through_xwayland, bool ignores_keys)
    : rig_(rig), x11_(through_xwayland) {
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  program_ = std::make_unique<BackgroundProgram>(
      QUILLET_PASTE_TARGET, std::vector<std::string>{state.string()},
      EnvList{{"QT_QPA_PLATFORM", x11_ ? "xcb" : "wayland"},
              {"QT_SCALE_FACTOR", "1"},
              {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
              {"ASAN_OPTIONS", "detect_leaks=0"},
              {"PASTE_TARGET_IGNORES_KEYS", ignores_keys ? "1" : "0"}},
      "/dev/null", dir_ / "target.log");
  // The compositor focuses a new window as it maps it; should sway not have, the rig focuses it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each round polls for 5 s and the deadline is checked between rounds, so the wait ends shortly
  // after 60 s, or within a round of the target's exit.
  while (!wait_until([&] { return fs::exists(state / "focused"); }, 5s)) {
    if (std::chrono::steady_clock::now() >= deadline || !program_->running()) {
      throw std::runtime_error("the Wayland paste target never got the focus; its log: " +
                               read_if_there(dir_ / "target.log"));
    }
    // The command's result is ignored because the next round looks for the mark again.
    if (rig_.desktop() == Desktop::sway) {
      (void)rig_.run_tool("swaymsg", {"[pid=" + std::to_string(program_->pid()) + "] focus"});
    }
  }
}

std::string WaylandField::text() const {
  return read_if_there(dir_ / "state" / "text");
}

bool WaylandField::shows(const std::string& expected, std::chrono::milliseconds limit) const {
  return wait_until([&] { return text() == expected; }, limit, 50ms);
}

bool WaylandField::has_focus() {
  if (rig_.desktop() != Desktop::sway) {
    // The field's own word: it keeps the mark while its window is active and it has the focus.
    return fs::exists(dir_ / "state" / "focused");
  }
  const auto focused = rig_.focused_window();
  if (!focused || focused->value("pid", 0) != program_->pid()) {
    return false;
  }
  // The process id alone would accept a window that came up by the other route, so sway's shell
  // name must also fit the one asked for.
  return focused->value("shell", "") == (x11_ ? "xwayland" : "xdg_shell");
}

}  // namespace quillet::testkit
