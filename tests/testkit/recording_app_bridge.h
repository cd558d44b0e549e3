#pragma once
// A stand-in for the desktop framework that records what the back end asked of it.

#include <map>
#include <mutex>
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
  };

  // Hotkeys that `register_hotkey` refuses, with the text it answers.
  std::map<std::string, std::string> refused_hotkeys;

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
  }
  void press(const std::string& accelerator, bool pressed) {
    platform::HotkeyHandler h;
    {
      std::lock_guard l(m_);
      h = handler_;
    }
    if (h)
      h(accelerator, pressed);
  }

  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    emitted_.push_back({label, event, payload});
  }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    emitted_.push_back({"*", event, payload});
  }
  bool window_exists(const std::string& label) override {
    std::lock_guard l(m_);
    return windows_.count(label) > 0;
  }
  Status create_window(const std::string& label) override {
    record("create " + label);
    add_window(label);
    return {};
  }
  Status show_window(const std::string& label) override { return window_op("show", label); }
  Status hide_window(const std::string& label) override { return window_op("hide", label); }
  Status unminimize_window(const std::string& label) override {
    return window_op("unminimize", label);
  }
  Status focus_window(const std::string& label) override { return window_op("focus", label); }
  Result<bool> window_visible(const std::string& label) override {
    std::lock_guard l(m_);
    return visible_.count(label) > 0;
  }
  Status set_window_position(const std::string& label, platform::PhysicalPoint p) override {
    std::lock_guard l(m_);
    positions_[label] = p;
    calls_.push_back("move " + label + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    return {};
  }
  Result<platform::PhysicalPoint> window_position(const std::string& label) override {
    std::lock_guard l(m_);
    return positions_[label];
  }
  Status set_window_size(const std::string& label, double w, double h) override {
    record("size " + label + " " + std::to_string(static_cast<int>(w)) + "x" +
           std::to_string(static_cast<int>(h)));
    return {};
  }
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override {
    record("ignore_cursor " + label + " " + (ignore ? "on" : "off"));
    return {};
  }
  Result<platform::MonitorInfo> window_monitor(const std::string&) override { return monitor; }
  Result<platform::MonitorInfo> primary_monitor() override { return monitor; }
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
  void restart() override { record("restart"); }

  platform::MonitorInfo monitor{{0, 0, 1280, 800}, {0, 0, 1280, 770}, 1.0};

 private:
  void record(const std::string& call) {
    std::lock_guard l(m_);
    calls_.push_back(call);
  }
  Status window_op(const std::string& op, const std::string& label) {
    std::lock_guard l(m_);
    calls_.push_back(op + " " + label);
    if (!windows_.count(label))
      return make_error("window not found");
    if (op == "show")
      visible_.insert(label);
    if (op == "hide")
      visible_.erase(label);
    return {};
  }

  mutable std::mutex m_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> calls_;
  std::vector<std::string> hotkeys_;
  std::set<std::string> windows_;
  std::set<std::string> visible_;
  std::map<std::string, platform::PhysicalPoint> positions_;
  platform::HotkeyHandler handler_;
};

}  // namespace quillet::testkit
