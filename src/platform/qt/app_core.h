#pragma once
// The framework's state on the window thread: the application context, the page windows by
// label, the web profile that serves the app's own origin, the page command handler, the
// built-in commands with their permission check, events, hotkeys, the tray and the
// single-instance guard. Everything here runs on the window thread; QtAppBridge carries calls
// from other threads here.

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_bridge.h"
#include "platform/qt/app_context.h"
#include "platform/qt/command.h"
#include "platform/qt/gui_executor.h"
#include "platform/qt/single_instance.h"
#include "platform/qt/tray.h"

class QWebEngineProfile;

namespace quillet::platform {
class HotkeyGrabber;
}  // namespace quillet::platform

namespace quillet::platform::qt {

class PageSchemeHandler;
class WebWindow;

class AppCore : public QObject {
  Q_OBJECT

 public:
  AppCore(AppContext context, std::vector<std::string> args);
  ~AppCore() override;

  const AppContext& context() const { return context_; }
  const std::shared_ptr<GuiExecutor>& executor() const { return executor_; }
  QWebEngineProfile* profile() const { return profile_; }
  // The arguments the process was started with, without the program name.
  const std::vector<std::string>& args() const { return args_; }

  // Windows. A window is built from the definition with its label: hidden unless the definition
  // says visible.
  Status create_window(const std::string& label);
  // A window built again after it was lost: as create_window, then shown at once, and given
  // the keyboard focus (window and page) when its definition takes the focus on creation.
  Status rebuild_window(const std::string& label);
  WebWindow* window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // Closes the window for good and forgets it (a later create_window builds it anew).
  void destroy_window(const std::string& label);

  // Events: to one window, or to every window with nothing.
  void emit_event(const std::optional<std::string>& label, const std::string& event,
                  const nlohmann::json& payload);
  // The same with the payload as JSON text already, sent as it is.
  void emit_event_text(const std::optional<std::string>& label, const std::string& event,
                       const std::string& payload_json);

  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  // A call from a window's page: a built-in command when the name has a module of the
  // framework's and the permission table grants it to that window, else the program's own.
  void dispatch(const std::string& label, const std::string& command, nlohmann::json args,
                const CommandReply& reply);

  // Hotkeys: X11 grabs in an X11 session; in a Wayland session the desktop portal's global
  // shortcuts, since a grab on XWayland hears only the keys typed into X11 windows.
  Status register_hotkey(const std::string& accelerator);
  Status unregister_all_hotkeys();
  bool hotkeys_answer_later() const;
  void set_hotkey_handler(HotkeyHandler handler) { hotkey_handler_ = std::move(handler); }
  void set_hotkey_report_handler(HotkeyReportHandler handler) {
    hotkey_report_handler_ = std::move(handler);
  }

  // The single-instance guard; false when a running instance took this launch.
  Result<bool> claim_single_instance(SecondInstanceHandler handler);

  // The tray (kept for the life of the app).
  Status create_tray(const IconImage& image, const std::string& tooltip,
                     std::shared_ptr<TrayMenu> menu, TrayMenuHandler on_menu,
                     TrayIconHandler on_icon);
  Tray* tray() const { return tray_.get(); }

  // Ends the event loop with the code; asked before the loop runs, the loop ends as it starts.
  void exit(int code);
  std::optional<int> exit_requested() const { return exit_requested_; }
  // Lets go of the hotkeys, the single-instance socket and whatever else waits for a relaunch
  // (platform/before_relaunch.h), starts the executable again with the same arguments and ends
  // the event loop.
  void restart(const EnvironmentAdditions& extra_env = {});

 private:
  Result<nlohmann::json> run_builtin(const std::string& caller, const std::string& command,
                                     const nlohmann::json& args);
  void on_hotkey(const std::string& accelerator, bool pressed);
  void on_hotkey_report(const HotkeyReport& report);

  AppContext context_;
  std::vector<std::string> args_;
  std::shared_ptr<GuiExecutor> executor_;
  QWebEngineProfile* profile_ = nullptr;
  PageSchemeHandler* scheme_handler_ = nullptr;
  QString bridge_script_;
  std::map<std::string, WebWindow*> windows_;
  std::vector<QPointer<WebWindow>> retired_;  // destroyed, their deletion still queued
  CommandHandler command_handler_;
  HotkeyHandler hotkey_handler_;
  HotkeyReportHandler hotkey_report_handler_;
  std::unique_ptr<HotkeyGrabber> grabber_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<Tray> tray_;
  std::optional<int> exit_requested_;
};

}  // namespace quillet::platform::qt
