#pragma once
// The app framework: owns the QApplication and the framework's state, builds the windows of the
// application context, and hands out the app handle the back end uses from any thread.
//
//   QtApp app(argc, argv, std::move(*context));
//   app.set_command_handler(...);
//   if (claim single instance) ... app.claim_single_instance(...)   // false: hand-over, end
//   app.create_windows();       // every window of the context, hidden, in order
//   ... setup: app.handle(), app.core().create_tray(...)
//   return app.exec();

#include <QApplication>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/app_context.h"
#include "platform/qt/app_core.h"
#include "platform/qt/command.h"
#include "platform/qt/qt_app_bridge.h"
#include "platform/qt/single_instance.h"

namespace quillet::platform::qt {

class QtApp {
 public:
  // Registers the pages' scheme, then creates the QApplication, on the platform plugin
  // `window_platform` when one is given (see choose_window_platform). `argv` must outlive the app.
  QtApp(int& argc, char** argv, AppContext context,
        std::optional<std::string> window_platform = {});
  ~QtApp();
  QtApp(const QtApp&) = delete;
  QtApp& operator=(const QtApp&) = delete;

  AppCore& core() { return *core_; }
  const AppContext& context() const { return core_->context(); }
  // The app handle: the same object for the life of the app, usable from any thread.
  std::shared_ptr<QtAppBridge> handle() const { return bridge_; }

  void set_command_handler(CommandHandler handler) {
    core_->set_command_handler(std::move(handler));
  }
  // Takes the single-instance guard; false when a running instance took this launch instead.
  Result<bool> claim_single_instance(SecondInstanceHandler handler) {
    return core_->claim_single_instance(std::move(handler));
  }
  // Builds every window whose definition says `create`, in the definitions' order, hidden unless
  // the definition says visible. Stops at the first failure.
  Status create_windows();

  // Runs the event loop; its exit code.
  int exec();

 private:
  // The arguments QApplication is made with: this launch's, with the plugin chosen for it.
  std::vector<std::string> qt_arg_texts_;
  std::vector<char*> qt_argv_;
  int qt_argc_ = 0;
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<AppCore> core_;
  std::shared_ptr<QtAppBridge> bridge_;
};

}  // namespace quillet::platform::qt
