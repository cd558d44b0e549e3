#pragma once
// An X server of the test's own: Xvfb on a display number no other test holds, with openbox as
// the window manager (focus and stacking as on a desktop), and the X tools the desktop tests read
// it with (xclip, xdotool). DISPLAY points at it while the rig lives, so tests run side by side.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "background_program.h"
#include "testkit.h"

namespace quillet::testkit {

class X11Rig {
 public:
  struct Options {
    bool window_manager = true;
    // Monitors side by side from the left, as width and height. More than one makes the display
    // a nested X server (Xephyr, on an Xvfb of the rig's own) whose one screen spans them, its
    // monitors told by Xinerama, as a desktop of several monitors on one X screen is.
    std::vector<std::pair<int, int>> monitors;
  };

  X11Rig() : X11Rig(Options{}) {}
  explicit X11Rig(Options options);
  ~X11Rig();
  X11Rig(const X11Rig&) = delete;
  X11Rig& operator=(const X11Rig&) = delete;

  // The desktop's colour, behind every window: the root window's, which shows where no window
  // draws while nobody composites, and the one a compositing manager paints where no wallpaper
  // is set (xcompmgr's own grey).
  static constexpr const char* DESKTOP_COLOUR = "#808080";

  const std::string& display() const { return display_; }

  // A compositing manager (xcompmgr) on this display: returns once it owns the screen's
  // `_NET_WM_CM_S0` selection; the stop returns once nobody owns it.
  void start_compositor();
  void stop_compositor();

  // How the X Shape extension cuts a window: whether its bounding region (what shows) and its
  // input region (what takes the pointer) are less than its whole rectangle. Nothing when the
  // window cannot be read.
  struct Shape {
    bool bounding_cut = false;
    bool input_cut = false;
  };
  std::optional<Shape> shape(const std::string& window_id);
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs an X tool on this display to its end: its standard output, nothing when it fails or
  // runs over the limit.
  std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The CLIPBOARD's content of `target` as another client reads it (xclip); nothing when it
  // has none.
  std::optional<std::string> clipboard(const std::string& target = "UTF8_STRING");
  // The targets the CLIPBOARD's owner offers.
  std::vector<std::string> clipboard_targets();
  // Has xclip own the CLIPBOARD with `content` as `target`; it serves until another client takes
  // the selection. Returns once another client can read it.
  std::unique_ptr<BackgroundProgram> hold_clipboard(const std::string& content,
                                                    const std::string& target = "UTF8_STRING");

  // Ends the X server, as a desktop session does that restarts its server: every client's
  // connection breaks. The window manager, if any, goes with it and is not started again.
  void stop_server();
  // A new X server on the same display; returns once it takes connections.
  void start_server_again();

  // The keycodes the server holds down right now.
  std::vector<int> keys_down();

  // Keeps every other client of the server waiting while it lives (a server grab).
  class ServerGrab {
   public:
    explicit ServerGrab(const std::string& display);
    ~ServerGrab();
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

   private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
  };
  std::unique_ptr<ServerGrab> grab_server() { return std::make_unique<ServerGrab>(display_); }

 private:
  void start_server(bool nested = false);
  // Xvfb on `number` (or the nested server, with `nested`); false when it does not come up there.
  bool launch_server(const std::string& number, bool nested = false);
  void start_window_manager();
  // Paints the root window in DESKTOP_COLOUR (a TrueColor pixel is its RGB value).
  void colour_desktop();

  TempDir dir_;
  std::string display_;
  std::vector<std::pair<int, int>> monitors_;
  std::unique_ptr<BackgroundProgram> host_;  // the nested server's own X server
  std::unique_ptr<BackgroundProgram> server_;
  std::unique_ptr<BackgroundProgram> window_manager_;
  std::unique_ptr<BackgroundProgram> compositor_;
  ScopedEnv env_;
};

}  // namespace quillet::testkit
