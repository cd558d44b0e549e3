// The Wayland rig's other desktops: KDE Plasma's compositor on its headless backend with the
// desktop's session bus, portal and global shortcuts, and the keys pressed through its input path.
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "wayland_rig.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto START_LIMIT = 60s;
constexpr const char* KDE_SOCKET = "wayland-kde";

fs::path tool_path(const std::string& name) {
  return WaylandRig::tool_path(name);
}

std::string read_if_there(const fs::path& file) {
  return WaylandRig::read_if_there(file);
}

std::string trimmed(std::string text) {
  text.erase(text.find_last_not_of("\n ") + 1);
  return text;
}

// A bus daemon of the rig's own on a socket in the rig's folder; its address once it listens.
// The programs it starts get its environment: the session's, not the test's.
std::unique_ptr<BackgroundProgram> start_bus_at(const fs::path& socket, const fs::path& log,
                                                const std::vector<std::string>& session_env,
                                                std::string& address) {
  const fs::path printed = socket.string() + ".address";
  std::vector<std::string> args{"-i"};
  args.insert(args.end(), session_env.begin(), session_env.end());
  for (const std::string& arg :
       {tool_path("dbus-daemon").string(), std::string("--session"), std::string("--nofork"),
        "--address=unix:path=" + socket.string(), std::string("--print-address=1")}) {
    args.push_back(arg);
  }
  auto bus =
      std::make_unique<BackgroundProgram>(tool_path("env").string(), args, EnvList{}, printed, log);
  if (!wait_until([&] { return read_if_there(printed).find('\n') != std::string::npos; },
                  START_LIMIT, 20ms)) {
    throw std::runtime_error("dbus-daemon did not start: " + read_if_there(log));
  }
  address = trimmed(read_file(printed));
  return bus;
}

}  // namespace

void WaylandRig::start_bus() {
  // A stand-in for the system bus, which these machines do not run and parts of the desktop will
  // not start without, and the desktop's session bus.
  const std::vector<std::string> env{"HOME=" + (dir() / "home").string(), "USER=root",
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=" + runtime_.string()};
  system_bus_ = start_bus_at(dir() / "system-bus", dir() / "system-bus.log", env, system_address_);
  std::vector<std::string> session_env = env;
  session_env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_address_);
  bus_ = start_bus_at(dir() / "bus", dir() / "bus.log", session_env, bus_address_);
}

// The parts both desktops start alike: the folders, the buses, the portal backend alone (with
// others installed, the portal may pick one of theirs), and the environment the compositor
// starts with: an argument list for env -i.
std::vector<std::string> WaylandRig::start_session(const std::string& desktop,
                                                   const std::string& portal_file) {
  runtime_ = dir() / "runtime";
  const fs::path home = dir() / "home";
  fs::create_directories(runtime_);
  fs::create_directories(home);
  fs::permissions(runtime_, fs::perms::owner_all);
  start_bus();
  portals_ = dir() / "portals";
  fs::create_directories(portals_);
  fs::copy_file("/usr/share/xdg-desktop-portal/portals/" + portal_file, portals_ / portal_file);
  return {"-i",
          "HOME=" + home.string(),
          "USER=root",
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "XDG_RUNTIME_DIR=" + runtime_.string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "DBUS_SYSTEM_BUS_ADDRESS=" + system_address_,
          "XDG_CURRENT_DESKTOP=" + desktop,
          "XDG_SESSION_TYPE=wayland",
          "XDG_DESKTOP_PORTAL_DIR=" + portals_.string()};
}

void WaylandRig::start_kde() {
  std::vector<std::string> args = start_session("KDE", "kde.portal");
  // KWin's binary carries cap_sys_resource, which this machine's bounding set lacks, so it
  // cannot be run as it is; a copy has no file capability. Its platform plugin loads only into
  // a program of that name.
  const fs::path kwin = dir() / "bin" / "kwin_wayland";
  fs::create_directories(kwin.parent_path());
  fs::copy_file(tool_path("kwin_wayland"), kwin);
  fs::permissions(kwin, fs::perms::owner_all);

  // The session's first program: it hands the display to the programs the bus starts (the
  // portal), then tells the rig, and lives as long as the session.
  const fs::path display_file = dir() / "display";
  const fs::path session = dir() / "session.sh";
  write_file(session,
             "#!/bin/sh\n"
             "dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY "
             "XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DESKTOP_PORTAL_DIR KDE_FULL_SESSION "
             "QT_QPA_PLATFORM=" +
                 std::string(options_.portal_keyboard ? "wayland" : "xcb") +
                 " || exit 1\n"
                 "echo \"$DISPLAY\" > " +
                 display_file.string() + ".tmp && mv " + display_file.string() + ".tmp " +
                 display_file.string() + "\nexec sleep 86400\n");
  fs::permissions(session, fs::perms::owner_all);

  for (const std::string& arg :
       {std::string("KDE_FULL_SESSION=true"), std::string("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"),
        kwin.string(), std::string("--virtual"), std::string("--xwayland"), std::string("--width"),
        std::string("1280"), std::string("--height"), std::string("800"), std::string("--socket"),
        std::string(KDE_SOCKET), "--exit-with-session=" + session.string()}) {
    args.push_back(arg);
  }
  compositor_ = std::make_unique<BackgroundProgram>(tool_path("env").string(), args, EnvList{},
                                                    "/dev/null", dir() / "kwin.log");
  if (!wait_until(
          [&] {
            return !compositor_->running() ||
                   read_if_there(display_file).find('\n') != std::string::npos;
          },
          START_LIMIT, 20ms) ||
      !compositor_->running()) {
    throw std::runtime_error("KWin did not start: " + read_if_there(dir() / "kwin.log"));
  }
  wayland_display_ = (runtime_ / KDE_SOCKET).string();
  x_display_ = trimmed(read_file(display_file));
  if (x_display_.empty()) {
    throw std::runtime_error("KWin runs without XWayland: " + read_if_there(dir() / "kwin.log"));
  }
}

namespace {

// XWayland's display and the cookie file it was started with, from its command line: mutter
// starts it for the session and tells no one else.
std::optional<std::pair<std::string, std::string>> xwayland_of(const fs::path& runtime) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = read_if_there(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.empty() || fs::path(args[0]).filename() != "Xwayland") {
      continue;
    }
    std::string display, auth;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == ':') {
        display = args[i];
      } else if (args[i] == "-auth" && i + 1 < args.size()) {
        auth = args[i + 1];
      }
    }
    if (!display.empty() && auth.rfind(runtime.string() + "/", 0) == 0) {
      return std::pair{display, auth};
    }
  }
  return std::nullopt;
}

}  // namespace

void WaylandRig::start_gnome() {
  // GNOME's portal backend alone: its GTK one is not started, and the rig takes that name to
  // read the shell's windows (shell_windows).
  std::vector<std::string> args = start_session("GNOME", "gnome.portal");
  for (const std::string& arg :
       {tool_path("gnome-shell").string(), std::string("--headless"), std::string("--wayland"),
        std::string("--virtual-monitor"), std::string("1280x800"),
        std::string("--wayland-display=wayland-gnome")}) {
    args.push_back(arg);
  }
  compositor_ = std::make_unique<BackgroundProgram>(tool_path("env").string(), args, EnvList{},
                                                    "/dev/null", dir() / "gnome-shell.log");
  wayland_display_ = (runtime_ / "wayland-gnome").string();
  std::optional<std::pair<std::string, std::string>> xwayland;
  // Up once the shell answers on the bus; XWayland is started before it.
  const bool up = wait_until(
      [&] {
        if (!compositor_->running()) {
          return true;
        }
        xwayland = xwayland_of(runtime_);
        return xwayland &&
               run_tool(
                   "gdbus",
                   {"call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
                    "org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"},
                   10s)
                   .has_value();
      },
      START_LIMIT, 50ms);
  if (!up || !compositor_->running()) {
    throw std::runtime_error("gnome-shell did not start: " +
                             read_if_there(dir() / "gnome-shell.log"));
  }
  x_display_ = xwayland->first;
  x_authority_ = xwayland->second;
  // The programs the bus starts (the portal and its dialogs) find the desktop.
  if (!run_tool("dbus-update-activation-environment",
                {"WAYLAND_DISPLAY=" + wayland_display_, "DISPLAY=" + x_display_,
                 "XAUTHORITY=" + x_authority_, "XDG_CURRENT_DESKTOP=GNOME",
                 "XDG_SESSION_TYPE=wayland", "XDG_DESKTOP_PORTAL_DIR=" + portals_.string()})) {
    throw std::runtime_error("the session bus did not take the desktop's environment");
  }
  // A keyboard that stays: windows take keys only from a keyboard they saw come.
  keyboard_ = std::make_unique<BackgroundProgram>(
      QUILLET_DESKTOP_KEYS, std::vector<std::string>{"gnome-hold"},
      EnvList{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}}, dir() / "keyboard.out",
      dir() / "keyboard.log");
  if (!wait_until([&] { return read_if_there(dir() / "keyboard.out") == "ready\n"; }, START_LIMIT,
                  20ms)) {
    throw std::runtime_error("the rig's keyboard never joined mutter's seat: " +
                             read_if_there(dir() / "keyboard.log"));
  }
  leave_overview();
}

void WaylandRig::leave_overview() {
  const std::vector<std::string> property{"-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m"};
  auto args = std::vector<std::string>{"call", "--session"};
  args.insert(args.end(), property.begin(), property.end());
  auto set = args;
  set.insert(set.end(), {"org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive",
                         "<false>"});
  auto get = args;
  get.insert(get.end(),
             {"org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"});
  // The shell may still be showing the overview's opening when asked: asked again until it is
  // gone.
  if (!wait_until(
          [&] {
            if (run_tool("gdbus", get) == "(<false>,)\n") {
              return true;
            }
            (void)run_tool("gdbus", set);
            return false;
          },
          START_LIMIT, 200ms)) {
    throw std::runtime_error("GNOME's overview never went away");
  }
}

std::vector<nlohmann::json> WaylandRig::shell_windows() {
  std::vector<nlohmann::json> windows;
  const auto out = run_tool(QUILLET_DESKTOP_KEYS, {"gnome-windows"}, 30s);
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) {
      windows.push_back(std::move(parsed));
    }
  }
  return windows;
}

bool WaylandRig::press_keys(const std::vector<int>& codes) {
  if (options_.desktop == Desktop::sway) {
    return false;
  }
  platform::ProcessSpec job;
  job.program = QUILLET_DESKTOP_KEYS;
  job.args = {options_.desktop == Desktop::kde ? "kde" : "gnome"};
  for (const int code : codes) {
    job.args.push_back(std::to_string(code));
  }
  job.extra_env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  job.time_limit = 90s;
  const auto done = platform::run_process(job);
  return done && !done->timed_out && done->exit_code == 0;
}

}  // namespace quillet::testkit
