/*
 * Brings up a private Wayland desktop for a test and reads its windows, focus, clipboard and
 * screen through command-line tools. The constructor starts the chosen desktop, which fills in the
 * socket paths and display names, and then exports them into this process's environment. Later
 * queries go through run_tool, which hands the same stored values to each tool, so they give
 * useful answers only after startup has set them. Startup trouble throws with the relevant log in
 * the message, while a query that fails answers with nothing or an empty list.
 */
#include "wayland_rig.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An upper bound, not a delay: wait_until returns as soon as its condition holds, so the full
// minute is spent only when a start fails.
constexpr auto START_LIMIT = 60s;

struct Ids {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Ids> user_ids(const char* name) {
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) {
    return std::nullopt;
  }
  // Copied out at once, because getpwnam's record lives in static storage that a later lookup may
  // overwrite.
  return Ids{entry->pw_uid, entry->pw_gid};
}

// Changing the owner to another user needs root, so a failure here usually means the tests run
// without it. The mode is set last, and fs::permissions throws by itself when it fails.
void give_to(const fs::path& path, const Ids& ids, fs::perms perms) {
  if (::chown(path.c_str(), ids.uid, ids.gid) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to " + WAYLAND_RIG_USER);
  }
  fs::permissions(path, perms);
}

// Depth first over the tree's nodes and floating nodes.
template <class Visit>
void each_node(const json& node, Visit&& visit) {
  visit(node);
  // A node that lacks one of these arrays simply has no children of that kind. Tiled children are
  // walked before floating ones.
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (node.contains(key)) {
      for (const auto& child : node[key]) {
        // The visitor is passed on as an lvalue, so one and the same object collects results over
        // the whole tree.
        each_node(child, visit);
      }
    }
  }
}

}  // namespace

fs::path WaylandRig::tool_path(const std::string& name) {
  auto path = platform::find_tool(name);
  if (!path) {
    throw std::runtime_error(name + " is not installed (scripts/bootstrap installs it)");
  }
  return *path;
}

// The error_code overload makes a failing check count as "not there", so polls and error messages
// can use this on files that a program has yet to create.
std::string WaylandRig::read_if_there(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? read_file(file) : std::string();
}

// create_user must come before start_compositor, which relies on the account being there. When a
// start throws, the destructor body does not run, but the members are still destroyed in reverse
// order of declaration.
WaylandRig::WaylandRig(Options options) : options_(options) {
  if (options_.desktop == Desktop::kde) {
    start_kde();
  } else if (options_.desktop == Desktop::gnome) {
    start_gnome();
  } else {
    create_user();
    start_compositor();
  }
  // Exported only now, when the start has filled in the values. env_ is the last member, so the
  // old environment comes back before dir_ removes the folder that these paths point into.
  env_.set("WAYLAND_DISPLAY", wayland_display_);
  env_.set("XDG_SESSION_TYPE", "wayland");
  env_.set("DISPLAY", x_display_);
  if (options_.desktop == Desktop::sway) {
    env_.set("SWAYSOCK", sway_socket_);
    // Needs sway_socket_, since it asks sway through swaymsg whether the keyboard has arrived.
    attach_keyboard();
  } else {
    env_.set("XDG_CURRENT_DESKTOP", options_.desktop == Desktop::kde ? "KDE" : "GNOME");
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    if (!x_authority_.empty()) {
      env_.set("XAUTHORITY", x_authority_);
    }
  }
}

WaylandRig::~WaylandRig() {
  // Clients go before what they are connected to: the keyboard before the compositor, the
  // compositor before the buses. The folder with their sockets and logs goes after this body, with
  // dir_.
  keyboard_.reset();
  compositor_.reset();
  system_bus_.reset();
  bus_.reset();
}

void WaylandRig::attach_keyboard() {
  // The headless backend has no keyboard, and a seat without one gives its windows no keyboard
  // either: the paste keys would reach a window only when it took the keyboard in time. A
  // virtual keyboard that stays, as a desktop's own keyboard does: wtype waiting a day.
  keyboard_ = std::make_unique<BackgroundProgram>(
      tool_path("wtype").string(), std::vector<std::string>{"-s", "86400000"},
      EnvList{{"WAYLAND_DISPLAY", wayland_display_}, {"XDG_RUNTIME_DIR", runtime_.string()}});
  // The search is for the quoted word in swaymsg's raw JSON, where it stands as an input's type.
  // The headless backend brings no keyboard, so a match means that wtype's has joined.
  if (!wait_until(
          [&] {
            const auto inputs = run_tool("swaymsg", {"-r", "-t", "get_inputs"});
            return inputs && inputs->find("\"keyboard\"") != std::string::npos;
          },
          START_LIMIT, 50ms)) {
    throw std::runtime_error("the rig's keyboard never joined sway's seat");
  }
}

void WaylandRig::create_user() {
  if (user_ids(WAYLAND_RIG_USER)) {
    return;
  }
  // Two rigs may ask at once: the one that loses finds the user there.
  (void)platform::run_process(
      {.program = tool_path("useradd"),
       .args = {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                "/usr/sbin/nologin", WAYLAND_RIG_USER},
       .time_limit = 60s});
  // The account itself decides, not useradd's exit code: a rig that lost the race gets an error
  // from useradd and still finds the user here.
  if (!user_ids(WAYLAND_RIG_USER)) {
    throw std::runtime_error(std::string("the user ") + WAYLAND_RIG_USER +
                             " could not be created (useradd as root)");
  }
}

void WaylandRig::start_compositor() {
  // Dereferenced without a check, so create_user must have succeeded before.
  const Ids ids = *user_ids(WAYLAND_RIG_USER);
  // The compositor's user passes through the rig's folder to its own parts only.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  runtime_ = dir() / "runtime";
  const fs::path home = dir() / "home";
  fs::create_directories(runtime_);
  fs::create_directories(home);
  give_to(runtime_, ids, fs::perms::owner_all);
  give_to(home, ids, fs::perms::owner_all);
  // XWayland's sockets: on a fresh machine the folder may not be there yet, and the
  // compositor's user may not make it.
  std::error_code ec;
  if (!fs::exists("/tmp/.X11-unix", ec)) {
    // The mode that mkdir gives is cut by the umask, hence the separate chmod. 01777 lets every
    // user create sockets here, while the sticky bit keeps users from removing each other's.
    fs::create_directory("/tmp/.X11-unix", ec);
    ::chmod("/tmp/.X11-unix", 01777);
  }
  const fs::path config = dir() / "sway.config";
  write_file(config,
             "output HEADLESS-1 resolution 1280x800 position 0 0 bg #203040 solid_color\n"
             "xwayland enable\n"
             "focus_follows_mouse no\n");
  // Root owns the file, so sway's user needs the read bit for others. The folder above grants
  // others passage but no listing, which is enough to open a path known in full.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);

  // setpriv drops root's ids and supplementary groups, then "env -i" starts sway with nothing but
  // the variables listed here. Without that, the test's own display variables would reach the
  // compositor. The tools are given by absolute path, so finding them does not depend on the short
  // PATH.
  const std::vector<std::string> args{"--reuid=" + std::to_string(ids.uid),
                                      "--regid=" + std::to_string(ids.gid),
                                      "--clear-groups",
                                      tool_path("env").string(),
                                      "-i",
                                      "HOME=" + home.string(),
                                      "USER=" + std::string(WAYLAND_RIG_USER),
                                      "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "XDG_RUNTIME_DIR=" + runtime_.string(),
                                      "WLR_BACKENDS=headless",
                                      "WLR_LIBINPUT_NO_DEVICES=1",
                                      "WLR_RENDERER=pixman",
                                      tool_path("sway").string(),
                                      "-c",
                                      config.string()};
  compositor_ = std::make_unique<BackgroundProgram>(tool_path("setpriv").string(), args, EnvList{},
                                                    "/dev/null", dir() / "sway.log");
  // Ready once its IPC socket answers: the Wayland socket is made before it.
  const bool up = wait_until(
      [&] {
        // A compositor that has died ends the wait at once instead of after the full limit. That
        // is why running() is asked again below: a true result alone does not mean that sway is
        // up.
        if (!compositor_->running()) {
          return true;
        }
        for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.rfind("sway-ipc.", 0) == 0) {
            // The folder also holds a lock file beside the Wayland socket: "wayland-1.lock" has
            // the right prefix but is no socket, so it is skipped. Full paths are kept because a
            // Wayland client uses an absolute WAYLAND_DISPLAY as it stands, without looking in its
            // own runtime folder.
            sway_socket_ = entry.path().string();
          } else if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) {
            wayland_display_ = entry.path().string();
          }
        }
        // The cheap checks come first: swaymsg is run only when both sockets are known, since
        // run_tool passes them on. A refused call just means another round.
        return !sway_socket_.empty() && !wayland_display_.empty() &&
               run_tool("swaymsg", {"-t", "get_version"}, 10s).has_value();
      },
      START_LIMIT, 50ms);
  if (!up || !compositor_->running()) {
    throw std::runtime_error("sway did not start: " + read_if_there(dir() / "sway.log"));
  }
  // XWayland's display, as sway hands it to the programs it starts. XWayland lets in its own
  // user's programs only: the compositor's user lets in root's, the test's and the app's.
  const fs::path display_file = home / "display";
  // The shell that sway starts writes this log first and the display file only if xhost succeeds.
  // Once the display file is complete, the log is too.
  const fs::path access_file = home / "xhost.log";
  (void)run_tool("swaymsg", {"exec", "xhost +si:localuser:root > " + access_file.string() +
                                         " 2>&1 && echo \"$DISPLAY\" > " + display_file.string()});
  // Waits for the newline, not for the file: the shell creates the file empty before echo writes
  // to it.
  if (!wait_until([&] { return read_if_there(display_file).find('\n') != std::string::npos; },
                  START_LIMIT, 50ms)) {
    throw std::runtime_error("sway never told its X display: " + read_if_there(access_file) +
                             read_if_there(dir() / "sway.log"));
  }
  x_display_ = read_file(display_file);
  // Cuts trailing newlines and spaces: in ":0\n" the last other character is at index 1, so
  // erasing starts at 2 and leaves ":0". When nothing else is in the string, npos + 1 wraps to 0
  // and all of it is erased, which the next check reports.
  x_display_.erase(x_display_.find_last_not_of("\n ") + 1);
  if (x_display_.empty()) {
    throw std::runtime_error("sway runs without XWayland: " + read_if_there(dir() / "sway.log"));
  }
  // Looks for xhost's own confirmation as well, since root's programs could not use the display
  // without that entry.
  if (read_if_there(access_file).find("being added") == std::string::npos) {
    throw std::runtime_error("XWayland did not let root in: " + read_if_there(access_file));
  }
}

// A tool that cannot be run, runs over time or exits with an error gives the same empty answer. A
// tool that is not installed throws instead, from tool_path.
std::optional<std::string> WaylandRig::run_tool(const std::string& tool,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
  platform::ProcessSpec job;
  job.program = tool_path(tool);
  job.args = args;
  job.extra_env = {{"WAYLAND_DISPLAY", wayland_display_},
                   {"SWAYSOCK", sway_socket_},
                   {"XDG_RUNTIME_DIR", runtime_.string()}};
  // These three are added only when they hold something, so that a tool is not handed an empty
  // bus, display or authority file. During sway's start x_display_ is still empty, for example.
  if (!bus_address_.empty()) {
    job.extra_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  }
  if (!x_display_.empty()) {
    job.extra_env.emplace_back("DISPLAY", x_display_);
  }
  if (!x_authority_.empty()) {
    job.extra_env.emplace_back("XAUTHORITY", x_authority_);
  }
  job.time_limit = limit;
  auto output = platform::run_process(job);
  if (!output || output->timed_out || output->exit_code != 0) {
    return std::nullopt;
  }
  return std::move(output->out);
}

std::optional<json> WaylandRig::tree() {
  const auto out = run_tool("swaymsg", {"-r", "-t", "get_tree"});
  if (!out) {
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which is turned into the
  // same empty answer as a failed call.
  auto parsed = json::parse(*out, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<json> WaylandRig::focused_window() {
  const auto root = tree();
  if (!root) {
    return std::nullopt;
  }
  std::optional<json> found;
  each_node(*root, [&](const json& node) {
    // A focused workspace without windows is a node too, but it has no pid. Asking for one keeps
    // containers from passing as windows.
    if (node.value("focused", false) && node.contains("pid")) {
      found = node;
    }
  });
  return found;
}

std::vector<json> WaylandRig::windows_of(const std::string& id) {
  std::vector<json> found;
  if (const auto root = tree()) {
    each_node(*root, [&](const json& node) {
      // An XWayland window has a null app_id, so the type is checked before comparing. Its name is
      // matched through the X11 class below instead.
      const bool wayland =
          node.contains("app_id") && node["app_id"].is_string() && node["app_id"] == id;
      const bool x11 =
          node.contains("window_properties") && node["window_properties"].value("class", "") == id;
      if (wayland || x11) {
        found.push_back(node);
      }
    });
  }
  return found;
}

std::optional<WaylandRig::XWindow> WaylandRig::x_window_named(const std::string& name) {
  // xdotool takes the name as a regular expression, so the anchors ask for the whole title rather
  // than a part of it.
  const auto ids = run_tool("xdotool", {"search", "--name", "^" + name + "$"});
  if (!ids) {
    return std::nullopt;
  }
  std::istringstream lines(*ids);
  for (std::string id; std::getline(lines, id);) {
    const auto info = run_tool("xwininfo", {"-id", id});
    // A window may vanish between the two tools, and then xwininfo fails and the next id is tried.
    // The quoted name must also appear in its report. The first window that fits is returned.
    if (!info || info->find("\"" + name + "\"") == std::string::npos) {
      continue;
    }
    XWindow w;
    w.id = id;
    w.name = name;
    // Reads the integer after a label: for "Width: 640" the text after the colon is " 640", and
    // stoi skips the space and gives 640. A label that is missing counts as 0.
    const auto number = [&](const std::string& label) {
      const auto at = info->find(label);
      return at == std::string::npos ? 0 : std::stoi(info->substr(at + label.size()));
    };
    w.x = number("Absolute upper-left X:");
    w.y = number("Absolute upper-left Y:");
    w.width = number("Width:");
    w.height = number("Height:");
    w.viewable = info->find("Map State: IsViewable") != std::string::npos;
    return w;
  }
  return std::nullopt;
}

WaylandRig::FocusWatch::FocusWatch(WaylandRig& rig) {
  // Line-buffered: swaymsg's output goes to a file, and each event must be there when it came.
  program_ = std::make_unique<BackgroundProgram>(
      tool_path("stdbuf").string(),
      std::vector<std::string>{"-oL", tool_path("swaymsg").string(), "-m", "-r", "-t", "subscribe",
                               R"(["window","tick"])"},
      EnvList{{"SWAYSOCK", rig.sway_socket_}}, dir_ / "events", dir_ / "errors");
  // A tick subscription answers at once with a first tick: from then on no event is missed.
  if (!wait_until(
          [&] { return read_if_there(dir_ / "events").find("\"first\"") != std::string::npos; },
          START_LIMIT, 20ms)) {
    throw std::runtime_error("swaymsg did not subscribe: " + read_if_there(dir_ / "errors"));
  }
}

// Reads the whole event file again on each call, so the list grows from one call to the next.
// Focus going from pid 100 to 200 and back gives {100, 200, 100}.
std::vector<int> WaylandRig::FocusWatch::focused_pids() const {
  std::vector<int> pids;
  std::istringstream lines(read_if_there(dir_ / "events"));
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    // A last line that is only half written parses as discarded and is no object, so it is left
    // for a later call. Ticks carry no container and drop out here too. The object check must come
    // first, because value() throws on other types.
    if (event.is_object() && event.value("change", "") == "focus" && event.contains("container")) {
      pids.push_back(event["container"].value("pid", 0));
    }
  }
  return pids;
}

// An empty `type` leaves the choice of format to the tool. The answer is also what hold_clipboard
// polls to learn that its content has arrived.
std::optional<std::string> WaylandRig::clipboard(const std::string& type) {
  // GNOME offers no data control: its clipboard is read through XWayland's.
  if (options_.desktop == Desktop::gnome) {
    std::vector<std::string> args{"-o", "-selection", "clipboard"};
    if (!type.empty()) {
      args.insert(args.end(), {"-t", type});
    }
    return run_tool("xclip", args, 10s);
  }
  if (type.empty()) {
    // "-n" leaves off the newline that wl-paste would add to text, so the result can be compared
    // with what was copied.
    return run_tool("wl-paste", {"-n"}, 10s);
  }
  return run_tool("wl-paste", {"-t", type}, 10s);
}

// The clipboard's content lives in the program that offers it, so the caller must keep the
// returned object for as long as the content is needed. The flags "-quiet" and "--foreground" keep
// the tools from moving to the background, out of this object's hands.
std::unique_ptr<BackgroundProgram> WaylandRig::hold_clipboard(const std::string& content,
                                                              const std::string& type) {
  const EnvList env{{"WAYLAND_DISPLAY", wayland_display_},
                    {"XDG_RUNTIME_DIR", runtime_.string()},
                    {"DISPLAY", x_display_},
                    {"XAUTHORITY", x_authority_}};
  // Bytes that no argument can carry (a zero, say) go in from a file.
  const fs::path file = dir() / "held-clipboard";
  write_file(file, content);
  std::unique_ptr<BackgroundProgram> holder;
  if (options_.desktop == Desktop::gnome) {
    std::vector<std::string> args{"-quiet", "-selection", "clipboard", "-i", file.string()};
    if (!type.empty()) {
      args.insert(args.end(), {"-t", type});
    }
    holder = std::make_unique<BackgroundProgram>(tool_path("xclip").string(), args, env);
  } else if (type.empty()) {
    holder = std::make_unique<BackgroundProgram>(
        tool_path("wl-copy").string(), std::vector<std::string>{"--foreground", content}, env);
  } else {
    // The tool, type and file reach the shell as $0, $1 and $2 rather than inside the script's
    // text, so no character in them needs escaping. exec replaces the shell, so the program held
    // is wl-copy itself.
    holder = std::make_unique<BackgroundProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" --foreground --type \"$1\" < \"$2\"",
                                 tool_path("wl-copy").string(), type, file.string()},
        env);
  }
  // A read that fails is an empty optional, which is unequal to any content, so the poll just goes
  // on, even when the content is an empty string.
  if (!wait_until([&] { return clipboard(type) == content; }, 30s, 50ms)) {
    throw std::runtime_error("wl-copy did not take the Wayland clipboard");
  }
  return holder;
}

// grim needs a screen capture protocol that sway offers, so the other two desktops go through a
// helper program with a command for each.
bool WaylandRig::screenshot(const fs::path& png) {
  if (options_.desktop != Desktop::sway) {
    return run_tool(QUILLET_DESKTOP_KEYS,
                    {options_.desktop == Desktop::gnome ? "gnome-shot" : "kde-shot", png.string()},
                    60s)
        .has_value();
  }
  return run_tool("grim", {png.string()}, 60s).has_value();
}

}  // namespace quillet::testkit
