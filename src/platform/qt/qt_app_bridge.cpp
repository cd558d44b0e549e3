/*
 * Moves calls made on any thread over to the window thread, where the AppCore and its windows are
 * touched. Calls that answer go through run and capture by reference, which holds because the
 * caller waits while the lambda works on its arguments. Queued calls go through post and capture
 * copies, since the caller may have returned before they run. A window is looked up by label
 * inside the lambda that uses it, so no window pointer crosses threads or is kept between calls.
 */
#include "platform/qt/qt_app_bridge.h"

#include <QGuiApplication>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "platform/qt/app_core.h"
#include "platform/qt/screen_geometry.h"
#include "platform/qt/web_window.h"
#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

// Returns a bare Error, so the same call serves lambdas that return a Status and those that return
// a Result of some type.
Error no_window(const std::string& label) {
  return make_error("no window is labelled \"" + label + "\"");
}

}  // namespace

// The core is borrowed and the executor is shared. A handle may therefore outlive the app: ~QtApp
// closes the executor before it deletes the core, and from then on core_ must not be followed.
QtAppBridge::QtAppBridge(AppCore* core, std::shared_ptr<GuiExecutor> executor)
    : core_(core), executor_(std::move(executor)) {}

void QtAppBridge::emit_to(const std::string& label, const std::string& event,
                          const nlohmann::json& payload) {
  // Captures the core pointer rather than this, so the queued event does not depend on the handle
  // still existing. The result of post is dropped: an event sent while the app is going away is
  // lost without notice.
  executor_->post(
      [core = core_, label, event, payload] { core->emit_event(label, event, payload); });
}

void QtAppBridge::emit_all(const std::string& event, const nlohmann::json& payload) {
  // Takes the same path as emit_to, with nullopt where that call names one window.
  executor_->post(
      [core = core_, event, payload] { core->emit_event(std::nullopt, event, payload); });
}

void QtAppBridge::emit_record_to(const std::string& label, const std::string& event,
                                 const nlohmann::ordered_json& record) {
  // Sent as text: a copy into a plain json would sort the keys.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The text is made on the calling thread, so the record itself is not needed later. A record
  // built as b, then a arrives in that order, and bytes that are not valid UTF-8 become
  // replacement characters instead of making dump throw.
  executor_->post([core = core_, label, event, text = std::move(text)] {
    core->emit_event_text(label, event, text);
  });
}

// There is no room for an error in the answer: an app that is going away reads the same as a label
// without a window.
bool QtAppBridge::window_exists(const std::string& label) {
  auto r = executor_->run<bool>([&]() -> Result<bool> { return core_->window(label) != nullptr; });
  return r.ok() && *r;
}

Status QtAppBridge::create_window(const std::string& label) {
  // Only windows that were lost are built through the handle, and those come back visible.
  return executor_->run<void>([&]() -> Status { return core_->rebuild_window(label); });
}

// An unknown label is an error here and in the other window calls below, not a silent success.
Status QtAppBridge::show_window(const std::string& label) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    w->show();
    return {};
  });
}

Status QtAppBridge::hide_window(const std::string& label) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    w->hide();
    return {};
  });
}

Status QtAppBridge::unminimize_window(const std::string& label) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // Clears the minimized bit alone, so a window that was maximized before keeps that state. A
    // window that is not minimized is left untouched and still counts as success.
    if (w->isMinimized()) {
      w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    }
    return {};
  });
}

Status QtAppBridge::focus_window(const std::string& label) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // Refused before anything changes, so a window that cannot take the focus is not raised
    // either.
    if (!w->definition().focusable) {
      return make_error("the window \"" + label + "\" does not take the keyboard focus");
    }
    // Two separate requests: raise changes the stacking order only, and activateWindow asks for
    // the keyboard focus.
    w->raise();
    w->activateWindow();
    return {};
  });
}

Result<bool> QtAppBridge::window_visible(const std::string& label) {
  return executor_->run<bool>([&]() -> Result<bool> {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // Qt still calls a minimized window visible, so both tests are needed to tell whether the user
    // can have it on screen.
    return w->isVisible() && !w->isMinimized();
  });
}

// The position is in physical pixels, unlike the size in set_window_size, which is logical. A
// value from window_position is in the same unit.
Status QtAppBridge::set_window_position(const std::string& label, PhysicalPoint position) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    w->move_to(position);
    return {};
  });
}

Result<PhysicalPoint> QtAppBridge::window_position(const std::string& label) {
  return executor_->run<PhysicalPoint>([&]() -> Result<PhysicalPoint> {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    return w->inner_position();
  });
}

Status QtAppBridge::set_window_size(const std::string& label, double logical_width,
                                    double logical_height) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // sizes: every comparison with NaN is false. The label is checked first, so an unknown window
    // is reported ahead of a bad size.
    if (!(logical_width > 0) || !(logical_height > 0)) {
      return make_error("a window size must be positive");
    }
    w->resize_to(logical_width, logical_height);
    return {};
  });
}

Status QtAppBridge::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    w->set_click_through(ignore);
    return {};
  });
}

Result<MonitorInfo> QtAppBridge::window_monitor(const std::string& label) {
  return executor_->run<MonitorInfo>([&]() -> Result<MonitorInfo> {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // Must come before monitor_of, which reads the scale factor through this pointer without
    // checking it.
    if (w->screen() == nullptr) {
      return make_error("the window \"" + label + "\" is on no monitor");
    }
    // The position is already physical, but Qt gives width and height in logical pixels, so only
    // those are scaled. At a factor of 1.5 a window 301 wide gives 451.5, which is rounded to 452.
    const PhysicalPoint at = w->inner_position();
    const double f = w->scale_factor();
    return monitor_of({at.x, at.y, static_cast<std::int32_t>(std::lround(w->width() * f)),
                       static_cast<std::int32_t>(std::lround(w->height() * f))},
                      w->screen());
  });
}

Result<MonitorInfo> QtAppBridge::primary_monitor() {
  return executor_->run<MonitorInfo>([]() -> Result<MonitorInfo> {
    const QScreen* s = QGuiApplication::primaryScreen();
    // Also guards front() below: with no screen at all the list would be empty, and with at least
    // one screen it has an entry.
    if (s == nullptr) {
      return make_error("there is no monitor");
    }
    // The X server lists the primary head first.
    return all_monitors().front();
  });
}

Result<double> QtAppBridge::window_scale_factor(const std::string& label) {
  return executor_->run<double>([&]() -> Result<double> {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    return w->scale_factor();
  });
}

Result<std::vector<MonitorInfo>> QtAppBridge::available_monitors() {
  return executor_->run<std::vector<MonitorInfo>>(
      []() -> Result<std::vector<MonitorInfo>> { return all_monitors(); });
}

Result<PhysicalPoint> QtAppBridge::cursor_position() {
  return executor_->run<PhysicalPoint>([]() -> Result<PhysicalPoint> {
    // An empty answer becomes an error, so the caller cannot mistake a failed reading for the
    // point 0, 0.
    if (const auto p = x11_pointer_position()) {
      return *p;
    }
    return make_error("the pointer position cannot be read");
  });
}

Status QtAppBridge::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  return executor_->run<void>([&]() -> Status {
    auto* w = core_->window(label);
    if (w == nullptr) {
      return no_window(label);
    }
    // An empty handler removes the current one. Wrapped in the lambda below it would look like a
    // real handler and fail when the first event called it.
    if (!handler) {
      w->set_event_handler({});
      return {};
    }
    // The window keeps this handler after the call has returned, so the lambda owns the handler
    // and a copy of the label instead of referring to the arguments.
    w->set_event_handler(
        [handler = std::move(handler), label](WindowEvent& event) { handler(label, event); });
    return {};
  });
}

Status QtAppBridge::register_hotkey(const std::string& accelerator) {
  return executor_->run<void>([&]() -> Status { return core_->register_hotkey(accelerator); },
                              REPLY_CHANNEL_CLOSED);
}

bool QtAppBridge::hotkeys_answer_later() {
  const auto later =
      executor_->run<bool>([&]() -> Result<bool> { return core_->hotkeys_answer_later(); });
  // False also when the window thread could not be asked.
  return later && *later;
}

Status QtAppBridge::unregister_all_hotkeys() {
  return executor_->run<void>([&]() -> Status { return core_->unregister_all_hotkeys(); });
}

// Waits although it returns nothing: when it comes back the handler is in place, so a hotkey
// registered next finds it. If the app is going away the failure is ignored and no handler is set.
void QtAppBridge::set_hotkey_handler(HotkeyHandler handler) {
  (void)executor_->run<void>([&]() -> Status {
    core_->set_hotkey_handler(std::move(handler));
    return {};
  });
}

void QtAppBridge::set_hotkey_report_handler(HotkeyReportHandler handler) {
  (void)executor_->run<void>([&]() -> Status {
    // Moving out of the captured reference is fine because the lambda runs at most once, while the
    // caller waits.
    core_->set_hotkey_report_handler(std::move(handler));
    return {};
  });
}

// Normally only queues the request and returns, so the caller goes on running for a while after
// asking for the exit.
void QtAppBridge::exit(int code) {
  if (!executor_->post([core = core_, code] { core->exit(code); })) {
    // The executor is closed, so no event loop is left to carry the code out. The process ends
    // from the calling thread with the same code.
    std::exit(code);
  }
}

void QtAppBridge::restart(const EnvironmentAdditions& extra_env) {
  // A restart that cannot reach the window thread must not pass for one that is under way.
  if (!executor_->post([core = core_, extra_env] { core->restart(extra_env); })) {
    // The method returns nothing, so this log line is the only sign the failure leaves.
    log_line(std::string("restart failed: ") + APP_GONE);
  }
}

}  // namespace quillet::platform::qt
