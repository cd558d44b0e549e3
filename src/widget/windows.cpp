/*
 * Brings the app's windows to the screen by label and turns their close requests into hiding. The
 * openers for settings and history go through ensure_window, which shows a window that exists and
 * otherwise creates it. A window created here gets its close handler at once, before layout or
 * focus. Errors travel up as text, while failed focus, unminimize and hide calls are dropped.
 */
#include "widget/windows.h"

#include <fmt/format.h>

#include "core/core.h"
#include "core/managed_core.h"
#include "platform/app_focus.h"
#include "platform/log.h"
#include "widget/widget_visibility.h"

namespace quillet {

bool is_app_window(std::string_view label) {
  return label == WIDGET_WINDOW || label == SETTINGS_WINDOW || label == HISTORY_WINDOW;
}

Result<bool> ensure_window(platform::AppBridge& app, const std::string& label) {
  // Held in a named local so the handle lasts until the inner call, which gets only the raw
  // pointer, has returned.
  const CoreHandle core = managed_core();
  return ensure_window(app, label, core.get());
}

Result<bool> ensure_window(platform::AppBridge& app, const std::string& label, Core* core) {
  // History's "Paste" goes to the application the user comes from: known before ours has the
  // focus.
  if (label == HISTORY_WINDOW) {
    platform::remember_focus_outside_us();
  }
  if (app.window_exists(label)) {
    (void)app.unminimize_window(label);
    if (auto shown = app.show_window(label); !shown) {
      return make_error(fmt::format("show {}: {}", label, shown.error()));
    }
    // The widget must never take the focus from the application the text is meant for.
    if (label != WIDGET_WINDOW) {
      (void)app.focus_window(label);
    }
    // Success, not failure: callers test the Result itself, and the bool only tells shown from
    // rebuilt.
    return false;
  }
  // Reached only when no window has this label, so a misspelt one is refused before anything is
  // created.
  if (!is_app_window(label)) {
    return make_error(fmt::format("unknown window: {}", label));
  }
  platform::log_line(fmt::format("window '{}' was gone — rebuilding it", label));
  if (auto built = app.create_window(label); !built) {
    return make_error(fmt::format("rebuild {}: {}", label, built.error()));
  }
  install_hide_on_close(app, label);
  if (label == WIDGET_WINDOW) {
    if (core != nullptr) {
      apply_widget_layout(app, core->settings(), core);
    }
  } else {
    (void)app.focus_window(label);
  }
  return true;
}

void hide_on_close(platform::AppBridge& app, const std::string& label,
                   platform::WindowEvent& event) {
  if (event.kind() != platform::WindowEventKind::close_requested) {
    return;
  }
  // Cancelled before hiding, so the window survives even if the hide fails.
  event.prevent_close();
  (void)app.hide_window(label);
}

void install_hide_on_close(platform::AppBridge& app, const std::string& label) {
  auto installed = app.set_window_event_handler(
      label, [&app](const std::string& window, platform::WindowEvent& event) {
        // The label comes from the event, so the lambda captures only `app`.
        hide_on_close(app, window, event);
      });
  if (!installed) {
    // Only noted: without a handler of ours the framework still just hides a closed window.
    platform::log_line(
        fmt::format("could not keep window '{}' open on close: {}", label, installed.error()));
  }
}

Status open_settings(platform::AppBridge& app) {
  if (auto ensured = ensure_window(app, SETTINGS_WINDOW); !ensured) {
    return make_error(ensured.error());
  }
  return {};
}

Status open_history(platform::AppBridge& app) {
  if (auto ensured = ensure_window(app, HISTORY_WINDOW); !ensured) {
    return make_error(ensured.error());
  }
  return {};
}

}  // namespace quillet
