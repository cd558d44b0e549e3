// AppCore's system-wide hotkeys: the grabber the session calls for (key grabs on X11, the
// desktop portal's global shortcuts on Wayland), opened at the first registration, with its
// presses and reports handed to the window thread's handlers.
#include <memory>
#include <string>

#include "platform/linux/x11_hotkeys.h"
#include "platform/qt/app_core.h"
#include "platform/qt/portal_hotkeys.h"
#include "platform/session.h"

namespace quillet::platform::qt {

namespace {

Result<std::unique_ptr<HotkeyGrabber>> upcast(Result<std::unique_ptr<X11HotkeyGrabber>> opened) {
  if (!opened) {
    return make_error(opened.error());
  }
  return std::unique_ptr<HotkeyGrabber>(std::move(*opened));
}

}  // namespace

Status AppCore::register_hotkey(const std::string& accelerator) {
  if (!grabber_) {
    auto weak = std::weak_ptr<GuiExecutor>(executor_);
    // Both called on the grabber's thread: the handlers run on the window thread.
    HotkeyGrabber::Listener listener = [this, weak](const std::string& a, bool pressed) {
      if (auto executor = weak.lock()) {
        executor->post([this, a, pressed] { on_hotkey(a, pressed); });
      }
    };
    HotkeyGrabber::Reporter reporter = [this, weak](const HotkeyReport& report) {
      if (auto executor = weak.lock()) {
        executor->post([this, report] { on_hotkey_report(report); });
      }
    };
    auto grabber = wayland_session()
                       ? open_portal_hotkey_grabber(std::move(listener), std::move(reporter))
                       : upcast(X11HotkeyGrabber::open(std::move(listener), std::move(reporter)));
    if (!grabber) {
      return make_error(grabber.error());
    }
    grabber_ = std::move(*grabber);
  }
  return grabber_->grab(accelerator);
}

bool AppCore::hotkeys_answer_later() const {
  return grabber_ && grabber_->answers_later();
}

Status AppCore::unregister_all_hotkeys() {
  if (grabber_) {
    grabber_->ungrab_all();
  }
  return {};
}

void AppCore::on_hotkey(const std::string& accelerator, bool pressed) {
  if (hotkey_handler_) {
    hotkey_handler_(accelerator, pressed);
  }
}

void AppCore::on_hotkey_report(const HotkeyReport& report) {
  if (hotkey_report_handler_) {
    hotkey_report_handler_(report);
  }
}

}  // namespace quillet::platform::qt
