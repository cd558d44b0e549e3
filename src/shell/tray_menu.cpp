/*
 * Builds the tray icon and turns its events into actions on the app. build_tray hands the
 * framework one handler for the menu and one for the icon; menu choices come back as the ids
 * listed in tray_menu_items and are matched by text, so an id has to change in both places. The
 * widget and dictation actions fetch the core anew on each event and do nothing while there is
 * none, whereas quitting and opening windows go through the app bridge.
 */
#include "shell/tray_menu.h"

#include <fmt/format.h>

#include <utility>

#include "core/dictation.h"
#include "core/managed_core.h"
#include "diag/tray_status.h"
#include "platform/log.h"
#include "platform/qt/qt_app.h"
#include "runtime/runtime.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {

using platform::qt::TrayButton;
using platform::qt::TrayButtonState;
using platform::qt::TrayIconEvent;
using platform::qt::TrayMenuItem;

const std::vector<TrayMenuItem>& tray_menu_items() {
  static const std::vector<TrayMenuItem> items{
      {"widget", "Show / hide widget"},
      {"dictate", "Start / stop dictation"},
      {"history", "History"},
      {"settings", "Settings"},
      {"quit", "Quit"},
  };
  return items;
}

Status build_tray(platform::qt::QtApp& app) {
  auto menu = platform::qt::TrayMenu::create(tray_menu_items());
  if (!menu) {
    return make_error(menu.error());
  }
  const auto& icon = app.context().default_window_icon;
  if (!icon) {
    platform::log_line("no default window icon, so no tray icon was built");
    set_tray_status(TRAY_NOT_BUILT);
    return {};
  }
  // The framework keeps the icon, and with it these handlers, for the life of the app.
  std::shared_ptr<platform::AppBridge> handle = app.handle();
  // The menu handler holds its own copy of the shared pointer, so the bridge stays alive for as
  // long as the handler does.
  const Status created = app.core().create_tray(
      *icon, "Quillet", std::move(*menu),
      [handle](const std::string& id) { on_tray_menu_event(*handle, id); },
      [](const TrayIconEvent& event) { on_tray_icon_event(event); });
  // This still returns success: only a menu that cannot be created reaches the caller as an error.
  if (!created) {
    platform::log_line(fmt::format("tray icon could not be built: {}", created.error()));
    set_tray_status(fmt::format("failed: {}", created.error()));
    return {};
  }
  set_tray_status(TRAY_CREATED);
  return {};
}

void on_tray_menu_event(platform::AppBridge& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "widget") {
    if (CoreHandle core = managed_core()) {
      (void)widget_toggle_visibility(*core);
    }
  } else if (item_id == "dictate") {
    if (CoreHandle core = managed_core()) {
      spawn_toggle_from_tray(std::move(core));
    }
  } else if (item_id == "history" || item_id == "settings") {
    // The window shows its own state; a failure to bring it up has nowhere better to go.
    (void)ensure_window(app, item_id);
  }
}

void on_tray_icon_event(const TrayIconEvent& event) {
  // Acting on both the press and the release would toggle twice per click and leave the widget as
  // it was.
  if (event.kind != TrayIconEvent::Kind::click || event.button != TrayButton::left ||
      event.state != TrayButtonState::up) {
    return;
  }
  if (CoreHandle core = managed_core()) {
    (void)widget_toggle_visibility(*core);
  }
}

void spawn_toggle_from_tray(CoreHandle core) {
  // The coroutine reads `core` from the closure, not from its own frame, so the closure must still
  // exist when the body runs.
  runtime::spawn([core = std::move(core)]() -> asio::awaitable<void> {
    auto toggle = toggle_dictation(core);
    (void)co_await std::move(toggle);
  });
}

}  // namespace quillet
