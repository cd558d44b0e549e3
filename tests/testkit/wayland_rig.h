#pragma once
// A Wayland desktop of the test's own: sway from Debian on its headless backend (one 1280x800
// output, software rendering, no input devices) with XWayland on. sway refuses to run as root,
// and the tests run as root, so the rig runs the compositor as an unprivileged user of its own
// ("quillet-wl", created on first use) with a runtime folder of its own (mode 0700). The test's
// own programs stay root and reach the compositor through the socket's absolute path.
//
// While the rig lives, this process's environment names it: WAYLAND_DISPLAY (the socket's path),
// XDG_SESSION_TYPE=wayland, and DISPLAY for XWayland. The rig reads the desktop with sway's own
// tools: swaymsg for the windows and the focus, wl-paste for the clipboard, grim for the screen.
// The headless seat gets a keyboard of the rig's own (a virtual one that stays), as a desktop
// has one.
//
// The same rig brings up KDE Plasma's compositor instead (KWin on its virtual backend, as root,
// from a copy of its binary without the file capability that these machines' bounding set
// lacks), or GNOME's (gnome-shell headless, as root), each with a session bus of its own that the
// desktop's portal and global shortcuts live on (DBUS_SESSION_BUS_ADDRESS names it while the rig
// lives). The tools that read the desktop stay the same where it speaks the same protocols
// (wl-paste and wl-copy on KDE; GNOME has no data-control, and its clipboard is read through
// XWayland's, which mutter bridges); keys are pressed through the desktop's own input path
// (press_keys). GNOME's seat gets a keyboard that stays, and its overview, shown at start, is
// left, as a user leaves it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "background_program.h"
#include "testkit.h"

namespace quillet::testkit {

inline constexpr const char* WAYLAND_RIG_USER = "quillet-wl";

enum class Desktop { sway, kde, gnome };

class WaylandRig {
 public:
  struct Options {
    Desktop desktop = Desktop::sway;
    // KDE: the portal's remote-desktop keyboard works; without it the portal runs on X11, as
    // it does where qtwayland5 is missing, and its remote desktop fails.
    bool portal_keyboard = true;
  };

  WaylandRig() : WaylandRig(Options{}) {}
  explicit WaylandRig(Options options);
  ~WaylandRig();
  WaylandRig(const WaylandRig&) = delete;
  WaylandRig& operator=(const WaylandRig&) = delete;

  const std::string& wayland_display() const { return wayland_display_; }
  const std::string& x_display() const { return x_display_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  Desktop desktop() const { return options_.desktop; }
  // The desktop's own session bus; empty on sway, which has none.
  const std::string& bus_address() const { return bus_address_; }

  // Presses the keys (evdev codes, let go in the reverse order) through the desktop's own input
  // path, so that its global shortcuts see them as a person's: KDE and GNOME.
  bool press_keys(const std::vector<int>& codes);
  // GNOME: its windows as the shell lists them (title, wm-class, sandboxed-app-id, has-focus).
  std::vector<nlohmann::json> shell_windows();

  // Runs a tool of the desktop (swaymsg, wl-paste, grim, ...) to its end: its standard output,
  // nothing when it fails or runs over the limit.
  std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // sway only: swaymsg's window tree, and the one window that has the focus (nothing when none
  // has it).
  std::optional<nlohmann::json> tree();
  std::optional<nlohmann::json> focused_window();
  // The windows of the tree whose app_id (Wayland) or class (XWayland) is `id`.
  std::vector<nlohmann::json> windows_of(const std::string& id);
  // The unmanaged XWayland windows (override-redirect), which the tree does not hold, as
  // XWayland's server sees them: their geometry, and whether they are mapped.
  struct XWindow {
    std::string id, name;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
  };
  std::optional<XWindow> x_window_named(const std::string& name);

  // Records sway's window events from now on (swaymsg's subscription), for a test that must
  // know that the focus never moved: the pids of the windows that got the focus, in order.
  class FocusWatch {
   public:
    explicit FocusWatch(WaylandRig& rig);
    std::vector<int> focused_pids() const;

   private:
    TempDir dir_;
    std::unique_ptr<BackgroundProgram> program_;
  };
  std::unique_ptr<FocusWatch> watch_focus() { return std::make_unique<FocusWatch>(*this); }

  // The Wayland clipboard's text as a program that pastes reads it (wl-paste); nothing when it
  // holds none. With a `type`, the bytes of that type.
  std::optional<std::string> clipboard(const std::string& type = "");
  // Has wl-copy hold `content` on the Wayland clipboard (as `type` only, when one is named);
  // returns once wl-paste reads it.
  std::unique_ptr<BackgroundProgram> hold_clipboard(const std::string& content,
                                                    const std::string& type = "");

  // The whole output as the compositor shows it, as a PNG file.
  bool screenshot(const std::filesystem::path& png);

  // A tool's absolute path; throws, naming what installs it, when it is missing.
  static std::filesystem::path tool_path(const std::string& name);
  // A file's content; empty when it is not there (yet).
  static std::string read_if_there(const std::filesystem::path& file);

 private:
  void create_user();
  void start_compositor();
  void attach_keyboard();
  // desktop_rig.cpp
  std::vector<std::string> start_session(const std::string& desktop,
                                         const std::string& portal_file);
  void start_kde();
  void start_gnome();
  void start_bus();
  void leave_overview();

  Options options_;
  TempDir dir_;
  std::filesystem::path runtime_;
  std::string wayland_display_;
  std::string x_display_;
  std::string sway_socket_;
  std::unique_ptr<BackgroundProgram> compositor_;
  std::unique_ptr<BackgroundProgram> keyboard_;
  std::string bus_address_;
  std::string system_address_;
  std::string x_authority_;
  std::filesystem::path portals_;
  std::unique_ptr<BackgroundProgram> bus_;
  std::unique_ptr<BackgroundProgram> system_bus_;
  ScopedEnv env_;
};

}  // namespace quillet::testkit
