/*
 * Runs the app on an X11 display of the test's own, with its own folders, port and settings, and
 * lets a test look at it from outside through curl, log files and the X tools. The environment and
 * settings are in place once the constructor ends, and programs started later rely on them.
 * Starting does not wait for the app, so a test polls for the endpoint or a window next. Window
 * checks build on each other: exact titles give ids, one id gives the facts, and the mapped state
 * is polled from those.
 */
#include "app_rig.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AppRig::AppRig(Options options) : x_(std::move(options.x11)) {
  fs::permissions(runtime_.path(), fs::perms::owner_all);
  env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
  env_.set("HOME", (dirs_.root() / "home").string());
  env_.set("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env_.set("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
  // Keeps the app on this rig's X server even when the tests run from a Wayland session.
  env_.set("QT_QPA_PLATFORM", "xcb");
  // No session bus: Qt would otherwise wait for one that never answers.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (x_.dir() / "no-bus").string());
  env_.set("QUILLET_SKIP_HOTKEY", std::nullopt);
  env_.set("QUILLET_FORCE_SHOW_WIDGET", std::nullopt);
  env_.set("APPIMAGE", std::nullopt);
  // For the sanitizer build: the web engine's allocations at exit cannot be told from the app's,
  // and checking them takes minutes. Read by the app at its start; this process has its options.
  env_.set("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  write_settings([](Settings&) {});
  // The tray program is held by the rig, so it stays up across several starts of the app.
  if (options.tray_host) {
    tray_ = std::make_unique<BackgroundProgram>(
        "trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "24", "--SetDockType", "true", "--expand", "true"});
  }
}

AppRig::~AppRig() = default;

// Throws rather than returning the error, so a test cannot go on with settings that were not
// written.
void AppRig::write_settings_record(const Settings& settings) {
  const auto saved = save_settings(settings);
  if (!saved) {
    throw std::runtime_error("settings: " + saved.error());
  }
}

// The caller owns the program, and its output goes to the named file, which log() reads back by
// the same name.
std::unique_ptr<BackgroundProgram> AppRig::start(
    const std::vector<std::string>& args, const std::string& log,
    const std::vector<std::pair<std::string, std::string>>& env) {
  return std::make_unique<BackgroundProgram>(
      binary_.empty() ? std::string(QUILLET_BINARY) : binary_.string(), args, env, "/dev/null",
      x_.dir() / log);
}

// A file that cannot be opened gives an empty string.
std::string AppRig::log(const std::string& name) const {
  std::ifstream in(x_.dir() / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> AppRig::request(const std::string& method, const std::string& path,
                                           std::optional<std::uint16_t> port) {
  const auto curl = platform::find_tool("curl");
  if (!curl) {
    return std::nullopt;
  }
  // An explicit port replaces the rig's own for this one request.
  const std::string url = "http://127.0.0.1:" + std::to_string(port.value_or(port_.port())) + path;
  platform::ProcessSpec job{
      .program = *curl, .args = {"-sS", "--max-time", "60", "-X", method, url}, .time_limit = 70s};
  if (!requests_user_.empty()) {
    // The old program path becomes the last inserted argument, so this must come before the
    // program is replaced. For a user `bob` the command becomes `setpriv --reuid=bob --regid=bob
    // --init-groups -- <curl> -sS ...`.
    job.args.insert(job.args.begin(), {"--reuid=" + requests_user_, "--regid=" + requests_user_,
                                       "--init-groups", "--", job.program.string()});
    job.program = platform::find_tool("setpriv").value_or("/usr/bin/setpriv");
  }
  auto done = platform::run_process(job);
  if (!done || done->exit_code != 0) {
    return std::nullopt;
  }
  return done->out;
}

std::optional<nlohmann::json> AppRig::request_json(const std::string& method,
                                                   const std::string& path) {
  const auto body = request(method, path);
  if (!body) {
    return std::nullopt;
  }
  // Parsing without exceptions marks bad input as discarded, so an empty or broken body ends as
  // nullopt, just like a failed request.
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

bool AppRig::wait_for_endpoint(std::chrono::milliseconds limit) {
  // Any completed reply will do, whatever its body, as only curl's exit code is looked at.
  return wait_until([&] { return request("GET", "/status").has_value(); }, limit, 100ms);
}

std::vector<std::string> AppRig::windows_named(const std::string& title) {
  std::vector<std::string> ids;
  const auto out = x_.run_tool("xdotool", {"search", "--name", "^" + title + "$"});
  if (!out) {
    return ids;
  }
  std::istringstream lines(*out);
  // xdotool matches names without regard to case; keep the windows titled exactly so.
  const std::regex exact(R"(WM_NAME\([A-Z0-9_]+\) = ")" + title + "\"\n");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    // xprop prints a line such as `WM_NAME(UTF8_STRING) = "Quillet"`, and the whole output must
    // match, so a window titled `quillet` is dropped here. A window that has closed since the
    // search is passed over when xprop fails.
    const auto name = x_.run_tool("xprop", {"-id", line, "WM_NAME"});
    if (name && std::regex_match(*name, exact)) {
      ids.push_back(line);
    }
  }
  return ids;
}

std::optional<WindowFacts> AppRig::window_facts(const std::string& title) {
  const auto ids = windows_named(title);
  // With two windows of one title there is no telling which is meant, so that gives nullopt just
  // as none does.
  if (ids.size() != 1) {
    return std::nullopt;
  }
  const auto info = x_.run_tool("xwininfo", {"-id", ids[0]});
  const auto props = x_.run_tool("xprop", {"-id", ids[0]});
  if (!info || !props) {
    return std::nullopt;
  }
  WindowFacts facts;
  facts.props = *props;
  // X calls a window viewable only when it and all its ancestors are mapped; `IsUnviewable`
  // therefore counts as not mapped.
  facts.mapped = info->find("Map State: IsViewable") != std::string::npos;
  // Picks the signed number after a label: `Width: 420` gives 420, and an upper-left X of -5 stays
  // negative. A label that is not found gives 0.
  const auto number = [&](const std::string& label) {
    std::smatch m;
    const std::regex re(label + R"(:\s+(-?\d+))");
    return std::regex_search(*info, m, re) ? std::stoi(m[1]) : 0;
  };
  facts.x = number("Absolute upper-left X");
  facts.y = number("Absolute upper-left Y");
  facts.width = number("Width");
  facts.height = number("Height");
  return facts;
}

bool AppRig::wait_mapped(const std::string& title, bool mapped, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto facts = window_facts(title);
        // Waiting for false needs a window that exists but is unmapped; one that is gone has no
        // facts and lets the wait run out.
        return facts && facts->mapped == mapped;
      },
      limit, 100ms);
}

AppRig::Run AppRig::run(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  Run r;
  auto done = platform::run_process(
      {.program = QUILLET_BINARY, .args = args, .extra_env = env, .time_limit = 90s});
  // If the process could not be run, the result keeps Run's defaults and the error text is not
  // passed on.
  if (done) {
    r.code = done->exit_code;
    r.out = done->out;
    r.err = done->err;
  }
  return r;
}

}  // namespace quillet::testkit
