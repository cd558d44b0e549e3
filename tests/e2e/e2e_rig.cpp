#include "e2e_rig.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A web engine under Xvfb, with the engine's and the sanitizer's start-up, takes a while on a
// busy machine; the first start of a test binary is the slowest.
constexpr auto START_LIMIT = 120s;

struct Box {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;  // absolute
};

// A line of `xwininfo -tree`: "ID "NAME": ("INSTANCE" "CLASS")  WxH+x+y  +X+Y".
std::optional<Box> tree_line_box(const std::string& line) {
  static const std::regex re(
      R"(^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) {
    return std::nullopt;
  }
  return Box{m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
}

}  // namespace

E2eDesktop::E2eDesktop(Options options)
    : rig_(AppRig::Options{.x11 = {.monitors = std::move(options.monitors)}}) {
  if (options.model) {
    // A link, not a copy: the tiny test model is 78 MB and every test installs one.
    const fs::path file = model_file();
    fs::create_directories(file.parent_path());
    std::error_code ec;
    fs::create_symlink(*options.model, file, ec);
    if (ec) {
      fs::copy_file(*options.model, file);
    }
  }
  write_settings([](Settings&) {});
}

E2eDesktop::~E2eDesktop() {
  stop_app();
}

fs::path E2eDesktop::model_file() const {
  return rig_.dirs().local() / "quillet" / "models" /
         (std::string("ggml-") + E2E_MODEL_ID + ".bin");
}

void E2eDesktop::remove_model() {
  fs::remove(model_file());
}

void E2eDesktop::start_app(const std::vector<std::pair<std::string, std::string>>& env) {
  // The web engine's allocations cannot be told apart from the app's at exit: under the sanitizers
  // the app runs without the leak check (the rest stays on), the tests themselves with it.
  std::vector<std::pair<std::string, std::string>> full_env{
      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
  full_env.insert(full_env.end(), env.begin(), env.end());
  full_env.emplace_back("QTWEBENGINE_REMOTE_DEBUGGING",
                        "127.0.0.1:" + std::to_string(cdp_port_.port()));
  app_ = rig_.start({}, "app.log", full_env);
  if (!rig_.wait_for_endpoint(START_LIMIT)) {
    throw std::runtime_error("the app's endpoint never answered:\n" + app_log());
  }
  if (!rig_.wait_mapped("Quillet", true, START_LIMIT)) {
    throw std::runtime_error("the widget never showed:\n" + app_log());
  }
}

void E2eDesktop::stop_app() {
  if (app_) {
    app_->stop();
    app_.reset();
  }
}

std::string E2eDesktop::cdp_url() const {
  return "http://127.0.0.1:" + std::to_string(cdp_port_.port());
}

fs::path E2eDesktop::screenshot_dir() const {
  std::string name = "1x";
  if (const double s = scale(); s != 1.0) {
    name = std::to_string(s);
    name.erase(name.find_last_not_of('0') + 1);
    name += "x";
  }
  const fs::path dir = fs::path(QUILLET_E2E_SCREENSHOTS) / name;
  fs::create_directories(dir);
  return dir;
}

E2eDesktop::ScriptRun E2eDesktop::script(const std::string& name,
                                         const std::vector<std::string>& args,
                                         std::chrono::seconds limit) {
  std::vector<std::string> argv{(fs::path(QUILLET_E2E_SCRIPTS) / name).string(), cdp_url(),
                                screenshot_dir().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ScriptRun run;
  // The scripts' X tools (xwininfo, xclip) see this desktop through the inherited DISPLAY.
  auto done =
      platform::run_process({.program = QUILLET_NODE,
                             .args = argv,
                             .extra_env = {{"QUILLET_SCALE", std::to_string(scale())},
                                           {"QUILLET_SCREEN_CHECK", QUILLET_SCREEN_CHECK},
                                           {"QUILLET_DESKTOP_COLOUR", X11Rig::DESKTOP_COLOUR}},
                             .time_limit = limit});
  if (!done) {
    run.err = done.error();
    return run;
  }
  run.code = done->timed_out ? -2 : done->exit_code;
  run.out = done->out;
  run.err = done->err;
  if (done->timed_out) {
    run.err += "\n(the script ran over its time limit)";
  }
  return run;
}

bool E2eDesktop::choose_tray_item(int n, std::chrono::milliseconds limit) {
  const auto viewable = [&](const std::string& id) {
    const auto info = x().run_tool("xwininfo", {"-id", id});
    return info && info->find("Map State: IsViewable") != std::string::npos;
  };
  // The app's icon is the window of its class that the tray host embedded in its panel.
  std::optional<Box> icon;
  const bool embedded = wait_until(
      [&] {
        const auto tree = x().run_tool("xwininfo", {"-root", "-tree"});
        if (!tree) {
          return false;
        }
        std::istringstream lines(*tree);
        bool in_panel = false;
        for (std::string line; std::getline(lines, line);) {
          if (line.find(R"(("panel" "trayer"))") != std::string::npos) {
            in_panel = true;
          } else if (in_panel && line.find(R"(("quillet" "quillet"))") != std::string::npos) {
            icon = tree_line_box(line);
            return icon && icon->width > 0 && viewable(icon->id);
          }
        }
        return false;
      },
      limit, 100ms);
  if (!embedded) {
    return false;
  }
  if (!x().run_tool("xdotool", {"mousemove", std::to_string(icon->x + icon->width / 2),
                                std::to_string(icon->y + icon->height / 2), "click", "3"})) {
    return false;
  }
  // The menu: a window of the app's own straight under the root that the window manager does
  // not manage (and not the icon's tooltip).
  const bool open = wait_until(
      [&] {
        const auto tree = x().run_tool("xwininfo", {"-root", "-children"});
        std::istringstream lines(tree.value_or(""));
        for (std::string line; std::getline(lines, line);) {
          const auto box = tree_line_box(line);
          if (!box || line.find(R"(("quillet" "quillet"))") == std::string::npos) {
            continue;
          }
          const auto info = x().run_tool("xwininfo", {"-id", box->id});
          const auto type = x().run_tool("xprop", {"-id", box->id, "_NET_WM_WINDOW_TYPE"});
          if (info && info->find("Override Redirect State: yes") != std::string::npos &&
              info->find("Map State: IsViewable") != std::string::npos &&
              type.value_or("").find("TOOLTIP") == std::string::npos) {
            return true;
          }
        }
        return false;
      },
      limit, 100ms);
  if (!open) {
    return false;
  }
  std::vector<std::string> keys{"key"};
  for (int i = 0; i < n; ++i) {
    keys.emplace_back("Down");
  }
  keys.emplace_back("Return");
  return x().run_tool("xdotool", keys).has_value();
}

double E2eDesktop::scale() {
  const char* value = std::getenv("QT_SCALE_FACTOR");
  if (!value || !*value) {
    return 1.0;
  }
  try {
    return std::stod(value);
  } catch (const std::exception&) {
    return 1.0;
  }
}

std::string dump(const std::optional<nlohmann::json>& value) {
  return value ? value->dump() : std::string("(no answer)");
}

nlohmann::json parse_output(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_discarded() ? nlohmann::json("unparsable: " + text) : value;
}

}  // namespace quillet::testkit
