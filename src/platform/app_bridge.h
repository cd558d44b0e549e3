#pragma once
// The seam between the back end and the desktop framework. The back end emits events to the
// pages and asks for window operations through it; the Qt shell implements it, tests record it.
// Every call may come from any thread; implementations carry window work out on the window thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hotkey_report.h"
#include "platform/result.h"

namespace quillet::platform {

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct MonitorInfo {
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale_factor = 1.0;
};

// Called on the window thread with every press (true) and release (false) of a registered hotkey.
// Variables, as name and value, that a started program gets on top of this one's environment.
using EnvironmentAdditions = std::vector<std::pair<std::string, std::string>>;

using HotkeyHandler = std::function<void(const std::string& accelerator, bool pressed)>;

enum class WindowEventKind : std::uint8_t { close_requested };

// What happens to a window, as its event handler sees it. A handler that prevents the close
// keeps the window and its page alive; one that lets it pass has the window closed for good.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// Called on the window thread with the window's label and the event.
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

class AppBridge {
 public:
  virtual ~AppBridge() = default;

  // Events to the pages: to the window with this label, or to every window.
  virtual void emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) = 0;
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;
  // An event whose payload is a record: its fields reach the page in their declared order.
  virtual void emit_record_to(const std::string& label, const std::string& event,
                              const nlohmann::ordered_json& record) = 0;

  // Windows by label ("widget", "settings", "history").
  virtual bool window_exists(const std::string& label) = 0;
  // Builds the window with this label anew from its fixed definition, shown at once, and with
  // the keyboard focus when the definition takes it. Fails when the label is unknown or taken.
  virtual Status create_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Result<bool> window_visible(const std::string& label) = 0;
  virtual Status set_window_position(const std::string& label, PhysicalPoint position) = 0;
  // Where the window's content area has its top-left corner on the screen.
  virtual Result<PhysicalPoint> window_position(const std::string& label) = 0;
  virtual Status set_window_size(const std::string& label, double logical_width,
                                 double logical_height) = 0;
  virtual Status set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual Result<MonitorInfo> window_monitor(const std::string& label) = 0;
  virtual Result<MonitorInfo> primary_monitor() = 0;
  // The window's scale factor (physical pixels per logical pixel).
  virtual Result<double> window_scale_factor(const std::string& label) {
    (void)label;
    return make_error("the scale factor cannot be read here");
  }
  // Every monitor, in the order the windowing system lists them.
  virtual Result<std::vector<MonitorInfo>> available_monitors() {
    return make_error("the monitors cannot be listed here");
  }
  // The mouse pointer's position on the screen, in physical pixels.
  virtual Result<PhysicalPoint> cursor_position() {
    return make_error("the pointer position cannot be read here");
  }

  // The window's event handler (one per window; a rebuilt window starts without one). Without a
  // handler a close request only hides the window.
  virtual Status set_window_event_handler(const std::string& label, WindowEventHandler handler) {
    (void)label;
    (void)handler;
    return make_error("window events cannot be handled here");
  }

  // System-wide hotkeys. `register_hotkey` blocks until the window thread has answered.
  virtual Status register_hotkey(const std::string& accelerator) = 0;
  virtual Status unregister_all_hotkeys() = 0;
  // Whether the hotkeys registered so far are held only once the desktop answers (see
  // HotkeyReport): a registration that succeeded then says nothing is bound yet.
  virtual bool hotkeys_answer_later() { return false; }
  virtual void set_hotkey_handler(HotkeyHandler handler) = 0;
  // Hears, on the window thread, what became of a registered hotkey that the system took away
  // (see HotkeyReport). Where hotkeys are never taken away there is nothing to hear.
  virtual void set_hotkey_report_handler(HotkeyReportHandler handler) { (void)handler; }

  // Ends the process with this exit code after the event loop has wound down.
  virtual void exit(int code) = 0;
  // Starts the executable again with the same arguments and with `extra_env` added to the
  // environment it inherits, then exits. This process's own environment is left alone: changing
  // it while other threads read it is not safe.
  virtual void restart(const EnvironmentAdditions& extra_env) = 0;
};

using AppHandle = std::shared_ptr<AppBridge>;

}  // namespace quillet::platform
