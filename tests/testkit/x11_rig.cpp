/*
 * Runs private X servers for a test, with a window manager and a compositing manager on request,
 * and reads their state. The constructor finds a free display number, starts the server, exports
 * it as DISPLAY and paints the desktop. With more than one monitor there are two servers, an Xvfb
 * and a nested Xephyr that shows its windows on it, and display_ ends up naming the nested one.
 * State is read either through command-line tools or over an xcb connection opened for that one
 * call, so these reads keep nothing open across a server restart. ServerGrab differs: it holds its
 * connection, and with it the whole server, for its lifetime.
 */
#include "x11_rig.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A name with a slash is taken as a path and used as it is, without a search or a check that it
// exists.
fs::path tool_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  auto path = platform::find_tool(name);
  if (!path) {
    throw std::runtime_error(name + " is not installed (scripts/bootstrap installs it)");
  }
  return *path;
}

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

// xcb_connect returns an object even when it fails, so the error has to be asked for. On the early
// return the unique_ptr still disconnects the failed connection, which xcb requires to free it.
XConnection connect_to(const std::string& display) {
  XConnection c(xcb_connect(display.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0) {
    return nullptr;
  }
  return c;
}

// The root of the first screen. The data belongs to the connection, but the id is copied out, so
// nothing here needs freeing.
xcb_window_t root_of(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The atom of `name`, XCB_ATOM_NONE when the server does not answer.
xcb_atom_t atom_of(xcb_connection_t* c, std::string_view name) {
  // The 0 means that the server creates an atom it does not know yet, so XCB_ATOM_NONE comes back
  // only when there was no reply. xcb replies are allocated with malloc and belong to the caller,
  // hence the free.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t value = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(atom);
  return value;
}

// Whether a window manager has announced itself on the root window.
bool window_manager_running(const std::string& display) {
  XConnection c = connect_to(display);
  if (!c) {
    return false;
  }
  const xcb_atom_t atom = atom_of(c.get(), "_NET_SUPPORTING_WM_CHECK");
  if (atom == XCB_ATOM_NONE) {
    return false;
  }
  // Asks for one 32-bit unit from offset 0, which is the size of one window id. A property that is
  // not set gives a reply of length 0, so 4 bytes mean that a manager has put its window there.
  xcb_get_property_reply_t* property = xcb_get_property_reply(
      c.get(), xcb_get_property(c.get(), 0, root_of(c.get()), atom, XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  const bool present = property != nullptr && xcb_get_property_value_length(property) == 4;
  std::free(property);
  return present;
}

// The window that owns the CLIPBOARD selection now (XCB_NONE: nobody, or no answer).
xcb_window_t clipboard_owner(const std::string& display) {
  XConnection c = connect_to(display);
  if (!c) {
    return XCB_NONE;
  }
  const xcb_atom_t clipboard = atom_of(c.get(), "CLIPBOARD");
  if (clipboard == XCB_ATOM_NONE) {
    return XCB_NONE;
  }
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), clipboard), nullptr);
  // An unowned selection gives a reply that holds XCB_NONE, so both cases end in the same value.
  const xcb_window_t window = owner != nullptr ? owner->owner : XCB_NONE;
  std::free(owner);
  return window;
}

// Whether the compositing selection of screen 0 has an owner.
bool compositor_running(const std::string& display) {
  XConnection c = connect_to(display);
  if (!c) {
    return false;
  }
  // A compositing manager shows itself by owning this selection, whose name ends in the screen's
  // number. If the atom cannot be had, the owner request fails as well and the answer is false.
  const xcb_atom_t atom = atom_of(c.get(), "_NET_WM_CM_S0");
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  return owned;
}

}  // namespace

// One monitor or none needs a single Xvfb. The window manager is started last, on whichever server
// display_ names by then.
X11Rig::X11Rig(Options options) : monitors_(std::move(options.monitors)) {
  if (monitors_.size() > 1) {
    // The host first, wide and tall enough for the nested server's windows, one a monitor.
    start_server();
    // Moves the first server aside so that server_ is free for the nested one. display_ still
    // names the host at this point, and launch_server passes it to Xephyr as the display to open
    // its windows on.
    host_ = std::move(server_);
    start_server(true);
  } else {
    start_server();
  }
  env_.set("DISPLAY", display_);
  colour_desktop();
  if (options.window_manager) {
    start_window_manager();
  }
}

X11Rig::~X11Rig() {
  // The clients end before their server, and the nested server before the host that shows its
  // windows.
  compositor_.reset();
  window_manager_.reset();
  server_.reset();
  host_.reset();
}

void X11Rig::start_server(bool nested) {
  // A random number far from the low ones that desktops and other rigs take first, so that a
  // number given up is not at once another test's server. Xvfb writes the number back once it
  // takes connections, and ends at once when the number is taken.
  std::random_device random;
  std::uniform_int_distribution<int> numbers(1000, 29999);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string number = std::to_string(numbers(random));
    std::error_code ec;
    // Either trace marks the number as in use or left behind, and another one is drawn. This is
    // only a quick filter: a server may still take the number before ours starts, and then
    // launch_server answers false and the loop goes on.
    if (fs::exists("/tmp/.X11-unix/X" + number, ec) ||
        fs::exists("/tmp/.X" + number + "-lock", ec)) {
      continue;
    }
    if (launch_server(number, nested && host_ != nullptr)) {
      return;
    }
  }
  throw std::runtime_error("Xvfb did not start: " + read_file(dir() / "xvfb.log"));
}

// display_ keeps its value, because start_server_again uses it to come back under the same number.
// The window manager goes first, while its server is still there.
void X11Rig::stop_server() {
  window_manager_.reset();
  // SIGTERM: Xvfb removes its socket and lock file, so the number is free again at once.
  server_->stop();
  server_.reset();
}

void X11Rig::start_server_again() {
  // Drops the colon, so ":1234" becomes "1234". There is no search for another number, since
  // clients of the test expect this one. What comes back is a bare server: the desktop colour and
  // the window manager are not set up again here.
  if (!launch_server(display_.substr(1))) {
    throw std::runtime_error("Xvfb did not start again on " + display_ + ": " +
                             read_file(dir() / "xvfb.log"));
  }
}

// Answers false when the server did not come up under this number, so that the caller can try
// another. It throws only when a server reported itself ready and then takes no connections.
bool X11Rig::launch_server(const std::string& number, bool nested) {
  const fs::path number_file = dir() / "display";
  std::error_code ec;
  // A file left by an earlier launch, such as the host's, would make the new server look ready at
  // once.
  fs::remove(number_file, ec);
  int width = 0;
  int height = 0;
  // The monitors stand side by side, so widths add up and the tallest sets the height: 1280x800
  // and 1920x1080 need a host of 3200x1080.
  for (const auto& [w, h] : monitors_) {
    width += w;
    height = std::max(height, h);
  }
  const std::string size =
      monitors_.size() > 1 ? std::to_string(width) + "x" + std::to_string(height) : "1280x800";
  // "-displayfd 1" has the server write its number to standard output, which goes to number_file.
  // That write is the sign of readiness polled for below.
  std::vector<std::string> args{":" + number, "-displayfd", "1"};
  if (nested) {
    int left = 0;
    for (const auto& [w, h] : monitors_) {
      // Each monitor starts where the one before it ends: 1280x800 and 1920x1080 become
      // "1280x800+0+0" and "1920x1080+1280+0".
      args.insert(args.end(), {"-screen", std::to_string(w) + "x" + std::to_string(h) + "+" +
                                              std::to_string(left) + "+0"});
      left += w;
    }
    // Joins the separate screens into one large one with a single root window, as a desktop with
    // several monitors has.
    args.push_back("+xinerama");
  } else {
    args.insert(args.end(), {"-screen", "0", size + "x24"});
  }
  // Without "-noreset" the server would reset itself when its last client leaves. The short
  // connections made here would set that off and wipe the desktop's colour.
  args.insert(args.end(), {"-nolisten", "tcp", "-noreset"});
  std::vector<std::pair<std::string, std::string>> env;
  if (nested) {
    env.emplace_back("DISPLAY", display_);
  }
  server_ = std::make_unique<BackgroundProgram>(nested ? "Xephyr" : "Xvfb", args, env, number_file,
                                                dir() / (nested ? "xephyr.log" : "xvfb.log"));
  bool written = false;
  wait_until(
      [&] {
        std::error_code exists_ec;
        // The newline shows that the number was written in full. A server that has ended stops the
        // wait early, so the two flags are looked at afterwards rather than the wait's own result.
        written = fs::exists(number_file, exists_ec) &&
                  read_file(number_file).find('\n') != std::string::npos;
        return written || !server_->running();
      },
      60s);
  if (written && server_->running()) {
    // Changed only after a success. While nested launches are retried with new numbers, display_
    // therefore still names the host they need.
    display_ = ":" + number;
    if (!wait_until([&] { return connect_to(display_) != nullptr; }, 30s)) {
      throw std::runtime_error("Xvfb on " + display_ + " takes no connections");
    }
    return true;
  }
  server_.reset();
  return false;
}

void X11Rig::start_window_manager() {
  const fs::path home = dir() / "home";
  fs::create_directories(home);
  // All of openbox's folders are placed inside the rig, so the configuration of the user who runs
  // the tests does not change how windows behave.
  window_manager_ =
      std::make_unique<BackgroundProgram>("openbox", std::vector<std::string>{},
                                          std::vector<std::pair<std::string, std::string>>{
                                              {"DISPLAY", display_},
                                              {"HOME", home.string()},
                                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                                              {"XDG_CACHE_HOME", (home / ".cache").string()},
                                              {"XDG_DATA_HOME", (home / ".local/share").string()}},
                                          "/dev/null", dir() / "openbox.log");
  // A running process is not enough: tests depend on a manager that has taken over the root
  // window, and the property tells that.
  if (!wait_until([&] { return window_manager_running(display_); }, 60s, 50ms)) {
    throw std::runtime_error("openbox did not start on " + display_ + ": " +
                             read_file(dir() / "openbox.log"));
  }
}

void X11Rig::colour_desktop() {
  XConnection c = connect_to(display_);
  if (!c) {
    throw std::runtime_error("cannot connect to " + display_);
  }
  const xcb_window_t root = root_of(c.get());
  // Skips the first character and reads the rest as hexadecimal: "#336699" gives 0x336699. On a
  // 24-bit screen that number is the pixel value itself, so no colour has to be allocated.
  const std::uint32_t pixel = std::stoul(std::string(DESKTOP_COLOUR).substr(1), nullptr, 16);
  xcb_change_window_attributes(c.get(), root, XCB_CW_BACK_PIXEL, &pixel);
  // A new background pixel does not repaint what is already shown, so the window is cleared. A
  // width and height of 0 reach to its far edges.
  xcb_clear_area(c.get(), 0, root, 0, 0, 0, 0);
  // A round trip: the desktop has its colour when this returns.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

void X11Rig::start_compositor() {
  compositor_ = std::make_unique<BackgroundProgram>(
      "xcompmgr", std::vector<std::string>{},
      std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display_}}, "/dev/null",
      dir() / "xcompmgr.log");
  // Waits for the selection to be owned, so that a test's next window already finds compositing
  // on.
  if (!wait_until([&] { return compositor_running(display_); }, 30s, 20ms)) {
    throw std::runtime_error("xcompmgr did not start on " + display_ + ": " +
                             read_file(dir() / "xcompmgr.log"));
  }
}

void X11Rig::stop_compositor() {
  compositor_.reset();
  // The server gives up the selection when it notices that the connection has closed, which may be
  // a little after the process ended. With no compositor running, this returns at once.
  if (!wait_until([&] { return !compositor_running(display_); }, 30s, 20ms)) {
    throw std::runtime_error("the compositing selection of " + display_ + " is still owned");
  }
}

// Tells whether the window's visible outline and its input region are cut to less than the whole
// window. Nothing is returned when the server or the window is gone.
std::optional<X11Rig::Shape> X11Rig::shape(const std::string& window_id) {
  XConnection c = connect_to(display_);
  if (!c) {
    return std::nullopt;
  }
  // Base 0 lets the prefix decide, so both "0x1400003" and a plain decimal id are understood.
  const auto w = static_cast<xcb_window_t>(std::stoul(window_id, nullptr, 0));
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), w), nullptr);
  if (geometry == nullptr) {
    return std::nullopt;
  }
  const int width = geometry->width;
  const int height = geometry->height;
  std::free(geometry);
  // A region not cut is the one rectangle of the whole window.
  const auto cut = [&](xcb_shape_kind_t kind) -> std::optional<bool> {
    xcb_shape_get_rectangles_reply_t* r = xcb_shape_get_rectangles_reply(
        c.get(), xcb_shape_get_rectangles(c.get(), w, kind), nullptr);
    if (r == nullptr) {
      return std::nullopt;
    }
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
    const int n = xcb_shape_get_rectangles_rectangles_length(r);
    // The default region includes the border, so it may start below zero. A 200x100 window with a
    // border of 1 reports (-1, -1, 202, 102): -1 + 202 is 201, at least 200, so it counts as
    // whole. Several rectangles mean a cut, and so does none, as in a window that lets all clicks
    // through.
    const bool whole = n == 1 && rects[0].x <= 0 && rects[0].y <= 0 &&
                       rects[0].x + rects[0].width >= width &&
                       rects[0].y + rects[0].height >= height;
    // Freed only after the test above, because rects points into the reply.
    std::free(r);
    return !whole;
  };
  const auto bounding = cut(XCB_SHAPE_SK_BOUNDING);
  const auto input = cut(XCB_SHAPE_SK_INPUT);
  // The window may have been destroyed since its geometry was read, so a missing region makes the
  // whole answer empty.
  if (!bounding || !input) {
    return std::nullopt;
  }
  return Shape{*bounding, *input};
}

std::optional<std::string> X11Rig::run_tool(const std::string& tool,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit) {
  platform::ProcessSpec job;
  job.program = tool_path(tool);
  job.args = args;
  job.extra_env = {{"DISPLAY", display_}};
  job.time_limit = limit;
  auto output = platform::run_process(job);
  // A failed start, a timeout and an error exit look alike to the caller. A tool that cannot be
  // found throws from tool_path instead.
  if (!output || output->timed_out || output->exit_code != 0) {
    return std::nullopt;
  }
  return std::move(output->out);
}

std::optional<std::string> X11Rig::clipboard(const std::string& target) {
  return run_tool("xclip", {"-o", "-selection", "clipboard", "-t", target});
}

std::vector<std::string> X11Rig::clipboard_targets() {
  std::vector<std::string> targets;
  // TARGETS is the standard X11 request for the formats on offer, and xclip prints them one a
  // line. With no owner the read fails, which gives an empty list.
  std::istringstream lines(clipboard("TARGETS").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      targets.push_back(line);
    }
  }
  return targets;
}

std::unique_ptr<BackgroundProgram> X11Rig::hold_clipboard(const std::string& content,
                                                          const std::string& target) {
  static std::atomic<int> count{0};
  // The counter gives each holder a file of its own, so a second call does not change the bytes
  // that an earlier xclip was given.
  const fs::path file = dir() / ("clipboard-" + std::to_string(++count));
  write_file(file, content);
  // The owner before, which may hold the same text (the app's own, put back by a test before):
  // the clipboard is held once xclip owns it, not as soon as it reads right.
  const xcb_window_t before = clipboard_owner(display_);
  // "-quiet" keeps xclip in the foreground, so that this object holds the process that owns the
  // clipboard. The caller must keep it for as long as the content is needed.
  auto holder = std::make_unique<BackgroundProgram>(
      "xclip",
      std::vector<std::string>{"-i", "-selection", "clipboard", "-t", target, "-quiet",
                               file.string()},
      std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display_}});
  const auto held = [&] {
    const xcb_window_t owner = clipboard_owner(display_);
    // The two owner checks come first because they are cheap, and the last one starts another
    // xclip. If the app already offers the same text, the content matches from the start, but the
    // owner equals `before` until the new xclip takes over.
    return owner != XCB_NONE && owner != before && clipboard(target) == content;
  };
  if (!wait_until(held, 30s, 50ms)) {
    throw std::runtime_error("xclip did not take the clipboard");
  }
  return holder;
}

std::vector<int> X11Rig::keys_down() {
  XConnection c = connect_to(display_);
  if (!c) {
    throw std::runtime_error("cannot connect to " + display_);
  }
  xcb_query_keymap_reply_t* keymap =
      xcb_query_keymap_reply(c.get(), xcb_query_keymap(c.get()), nullptr);
  if (keymap == nullptr) {
    throw std::runtime_error("cannot read the keyboard state of " + display_);
  }
  std::vector<int> down;
  for (int code = 0; code < 256; ++code) {
    // The server reports 256 keys as 32 bytes, one bit a key with the lowest bit first. Keycode 38
    // is in byte 4 (38 / 8) at bit 6 (38 % 8). The codes come out in ascending order.
    if ((keymap->keys[code / 8] & (1 << (code % 8))) != 0) {
      down.push_back(code);
    }
  }
  std::free(keymap);
  return down;
}

// Defined here so that the header can name the type without pulling in xcb.
struct X11Rig::ServerGrab::Connection {
  XConnection c;
};

// While the grab lasts, the server handles no requests from other connections. The rig's own reads
// open new connections, so they would wait as well until this object is destroyed.
X11Rig::ServerGrab::ServerGrab(const std::string& display)
    : connection_(std::make_unique<Connection>(Connection{connect_to(display)})) {
  xcb_connection_t* c = connection_->c.get();
  if (c == nullptr) {
    throw std::runtime_error("cannot connect to " + display);
  }
  xcb_grab_server(c);
  // A round trip: the grab is in force when the constructor returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

X11Rig::ServerGrab::~ServerGrab() {
  xcb_connection_t* c = connection_->c.get();
  xcb_ungrab_server(c);
  // Another round trip, so that the other clients are being served again by the time the
  // destructor returns. The connection is closed after it, with connection_.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace quillet::testkit
