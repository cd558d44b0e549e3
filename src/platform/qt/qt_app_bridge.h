#pragma once
// The app handle the back end holds: every AppBridge call, from any thread, carried out on the
// window thread. Calls that answer wait for the window thread; events, exit and restart are
// queued. Once the app is going away every call fails with APP_GONE.

#include <memory>

#include "platform/app_bridge.h"
#include "platform/qt/gui_executor.h"

namespace quillet::platform::qt {

class AppCore;

class QtAppBridge : public AppBridge {
 public:
  QtAppBridge(AppCore* core, std::shared_ptr<GuiExecutor> executor);

  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override;
  void emit_record_to(const std::string& label, const std::string& event,
                      const nlohmann::ordered_json& record) override;

  bool window_exists(const std::string& label) override;
  Status create_window(const std::string& label) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Result<bool> window_visible(const std::string& label) override;
  Status set_window_position(const std::string& label, PhysicalPoint position) override;
  Result<PhysicalPoint> window_position(const std::string& label) override;
  Status set_window_size(const std::string& label, double logical_width,
                         double logical_height) override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Result<MonitorInfo> window_monitor(const std::string& label) override;
  Result<MonitorInfo> primary_monitor() override;
  Result<double> window_scale_factor(const std::string& label) override;
  Result<std::vector<MonitorInfo>> available_monitors() override;
  Result<PhysicalPoint> cursor_position() override;
  Status set_window_event_handler(const std::string& label, WindowEventHandler handler) override;

  Status register_hotkey(const std::string& accelerator) override;
  Status unregister_all_hotkeys() override;
  bool hotkeys_answer_later() override;
  void set_hotkey_handler(HotkeyHandler handler) override;
  void set_hotkey_report_handler(HotkeyReportHandler handler) override;

  void exit(int code) override;
  void restart(const EnvironmentAdditions& extra_env) override;

 private:
  AppCore* core_;  // touched only on the window thread, while the executor is open
  std::shared_ptr<GuiExecutor> executor_;
};

}  // namespace quillet::platform::qt
