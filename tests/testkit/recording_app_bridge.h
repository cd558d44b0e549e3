#pragma once
// A stand-in for the desktop framework that records what the back end asked of it. Any call can
// be made to fail: put "<call> <label>" (e.g. "show widget", "position widget") or, for calls
// without a label, "primary", "monitors" or "cursor" into `failing` with the text to answer.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app_bridge.h"

namespace quillet::testkit {

class RecordingAppBridge : public platform::AppBridge {
 public:
  struct Emitted {
    std::string target;  // a window label, or "*" for every window
    std::string event;
    nlohmann::json payload;
    std::string text;  // the payload as the page gets it
  };

  // Hotkeys that `register_hotkey` refuses, with the text it answers.
  std::map<std::string, std::string> refused_hotkeys;
  // Calls that fail, with their text (see above). Set before the calls are made.
  std::map<std::string, std::string> failing;
  // What the windowing layer reports: the monitor of every window (and the primary one), every
  // monitor (just `monitor` when empty), the windows' scale factor and the pointer.
  double scale = 1.0;
  std::vector<platform::MonitorInfo> monitors;
  std::optional<platform::PhysicalPoint> cursor;

  std::vector<Emitted> emitted() const {
    std::lock_guard l(m_);
    return emitted_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  std::vector<std::string> hotkeys() const {
    std::lock_guard l(m_);
    return hotkeys_;
  }
  void add_window(const std::string& label) {
    std::lock_guard l(m_);
    windows_.insert(label);
  }
  void remove_window(const std::string& label) {
    std::lock_guard l(m_);
    windows_.erase(label);
    visible_.erase(label);
    handlers_.erase(label);
  }
  void set_visible(const std::string& label, bool visible) {
    std::lock_guard l(m_);
    visible ? static_cast<void>(visible_.insert(label)) : static_cast<void>(visible_.erase(label));
  }
  // Puts the window somewhere without recording a call, as the user dragging it would.
  void place(const std::string& label, platform::PhysicalPoint p) {
    std::lock_guard l(m_);
    positions_[label] = p;
  }
  std::optional<std::pair<double, double>> size_of(const std::string& label) const {
    std::lock_guard l(m_);
    const auto it = sizes_.find(label);
    return it == sizes_.end() ? std::nullopt : std::optional(it->second);
  }
  void clear_calls() {
    std::lock_guard l(m_);
    calls_.clear();
  }
  // A close request, as the window's close button sends it: the window's event handler decides;
  // without one the window is hidden. A close the handler let pass removes the window.
  void request_close(const std::string& label) {
    platform::WindowEventHandler h;
    {
      std::lock_guard l(m_);
      calls_.push_back("close " + label);
      if (auto it = handlers_.find(label); it != handlers_.end()) {
        h = it->second;
      }
    }
    if (!h) {
      (void)hide_window(label);
      return;
    }
    platform::WindowEvent event(platform::WindowEventKind::close_requested);
    h(label, event);
    if (!event.close_prevented()) {
      remove_window(label);
    }
  }
  bool has_event_handler(const std::string& label) const {
    std::lock_guard l(m_);
    return handlers_.count(label) > 0;
  }
  void press(const std::string& accelerator, bool pressed) {
    platform::HotkeyHandler h;
    {
      std::lock_guard l(m_);
      h = handler_;
    }
    if (h) {
      h(accelerator, pressed);
    }
  }

  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    {
      std::lock_guard l(m_);
      emitted_.push_back({label, event, payload, payload.dump()});
    }
    emitted_changed_.notify_all();
  }
  void emit_record_to(const std::string& label, const std::string& event,
                      const nlohmann::ordered_json& record) override {
    {
      std::lock_guard l(m_);
      emitted_.push_back({label, event, nlohmann::json(record), record.dump()});
    }
    emitted_changed_.notify_all();
  }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    {
      std::lock_guard l(m_);
      emitted_.push_back({"*", event, payload, payload.dump()});
    }
    emitted_changed_.notify_all();
  }
  // Waits until an emitted event has this name and a payload that `matches`; false when
  // `limit` passed first.
  template <class Pred>
  bool wait_for_event(const std::string& event, Pred matches, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return emitted_changed_.wait_for(l, limit, [&] {
      for (const auto& e : emitted_) {
        if (e.event == event && matches(e.payload)) {
          return true;
        }
      }
      return false;
    });
  }
  bool window_exists(const std::string& label) override {
    std::lock_guard l(m_);
    return windows_.count(label) > 0;
  }
  Status create_window(const std::string& label) override {
    record("create " + label);
    if (auto e = fails("create " + label)) {
      return *e;
    }
    std::lock_guard l(m_);
    if (!windows_.insert(label).second) {
      return make_error("the window exists already");
    }
    visible_.insert(label);  // a rebuilt window comes back shown
    return {};
  }
  Status show_window(const std::string& label) override { return window_op("show", label); }
  Status hide_window(const std::string& label) override { return window_op("hide", label); }
  Status unminimize_window(const std::string& label) override {
    return window_op("unminimize", label);
  }
  Status focus_window(const std::string& label) override { return window_op("focus", label); }
  Result<bool> window_visible(const std::string& label) override {
    if (auto e = fails("visible " + label)) {
      return *e;
    }
    std::lock_guard l(m_);
    return visible_.count(label) > 0;
  }
  Status set_window_position(const std::string& label, platform::PhysicalPoint p) override {
    record("move " + label + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (auto e = fails("move " + label)) {
      return *e;
    }
    std::lock_guard l(m_);
    positions_[label] = p;
    return {};
  }
  Result<platform::PhysicalPoint> window_position(const std::string& label) override {
    if (auto e = fails("position " + label)) {
      return *e;
    }
    std::lock_guard l(m_);
    return positions_[label];
  }
  Status set_window_size(const std::string& label, double w, double h) override {
    record("size " + label + " " + std::to_string(static_cast<int>(w)) + "x" +
           std::to_string(static_cast<int>(h)));
    if (auto e = fails("size " + label)) {
      return *e;
    }
    std::lock_guard l(m_);
    sizes_[label] = {w, h};
    return {};
  }
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override {
    record("ignore_cursor " + label + " " + (ignore ? "on" : "off"));
    if (auto e = fails("ignore_cursor " + label)) {
      return *e;
    }
    return {};
  }
  Result<platform::MonitorInfo> window_monitor(const std::string& label) override {
    if (auto e = fails("monitor " + label)) {
      return *e;
    }
    return monitor;
  }
  Result<platform::MonitorInfo> primary_monitor() override {
    if (auto e = fails("primary")) {
      return *e;
    }
    return monitor;
  }
  Result<double> window_scale_factor(const std::string& label) override {
    if (auto e = fails("scale " + label)) {
      return *e;
    }
    return scale;
  }
  Result<std::vector<platform::MonitorInfo>> available_monitors() override {
    if (auto e = fails("monitors")) {
      return *e;
    }
    return monitors.empty() ? std::vector<platform::MonitorInfo>{monitor} : monitors;
  }
  Result<platform::PhysicalPoint> cursor_position() override {
    if (!cursor) {
      return make_error("the pointer position cannot be read");
    }
    return *cursor;
  }
  Status set_window_event_handler(const std::string& label,
                                  platform::WindowEventHandler handler) override {
    std::lock_guard l(m_);
    if (!windows_.count(label)) {
      return make_error("window not found");
    }
    handlers_[label] = std::move(handler);
    return {};
  }
  Status register_hotkey(const std::string& accelerator) override {
    std::lock_guard l(m_);
    if (auto it = refused_hotkeys.find(accelerator); it != refused_hotkeys.end()) {
      return make_error(it->second);
    }
    hotkeys_.push_back(accelerator);
    return {};
  }
  Status unregister_all_hotkeys() override {
    std::lock_guard l(m_);
    hotkeys_.clear();
    return {};
  }
  void set_hotkey_handler(platform::HotkeyHandler handler) override {
    std::lock_guard l(m_);
    handler_ = std::move(handler);
  }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  void restart(const platform::EnvironmentAdditions& extra_env) override {
    {
      std::lock_guard l(m_);
      restart_env_ = extra_env;
    }
    record("restart");
  }
  // What the last restart added to the new process's environment.
  platform::EnvironmentAdditions restart_env() const {
    std::lock_guard l(m_);
    return restart_env_;
  }

  platform::MonitorInfo monitor{{0, 0, 1280, 800}, {0, 0, 1280, 770}, 1.0};

 private:
  void record(const std::string& call) {
    std::lock_guard l(m_);
    calls_.push_back(call);
  }
  std::optional<Error> fails(const std::string& call) const {
    if (auto it = failing.find(call); it != failing.end()) {
      return make_error(it->second);
    }
    return std::nullopt;
  }
  Status window_op(const std::string& op, const std::string& label) {
    if (auto e = fails(op + " " + label)) {
      record(op + " " + label);
      return *e;
    }
    std::lock_guard l(m_);
    calls_.push_back(op + " " + label);
    if (!windows_.count(label)) {
      return make_error("window not found");
    }
    if (op == "show") {
      visible_.insert(label);
    }
    if (op == "hide") {
      visible_.erase(label);
    }
    return {};
  }

  mutable std::mutex m_;
  std::condition_variable emitted_changed_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> calls_;
  platform::EnvironmentAdditions restart_env_;
  std::vector<std::string> hotkeys_;
  std::set<std::string> windows_;
  std::set<std::string> visible_;
  std::map<std::string, platform::PhysicalPoint> positions_;
  std::map<std::string, std::pair<double, double>> sizes_;
  std::map<std::string, platform::WindowEventHandler> handlers_;
  platform::HotkeyHandler handler_;
};

}  // namespace quillet::testkit
