#include "shell/app_setup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/background_setup.h"
#include "core/core.h"
#include "core/managed_core.h"
#include "core/watchdog.h"
#include "engine/models_dir.h"
#include "engine/vad.h"
#include "engine/whisper_context_cache.h"
#include "history/app_handle.h"
#include "history/launch_repair.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/qt/qt_app.h"
#include "recorder/recorder_thread.h"
#include "runtime/runtime.h"
#include "server/control_endpoint.h"
#include "shell/tray_menu.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/hotkeys.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {

namespace {

constexpr const char* FORCE_SHOW_WIDGET = "QUILLET_FORCE_SHOW_WIDGET";

[[noreturn]] void fatal(const char* text) {
  platform::log_line(text);
  std::exit(101);
}

ShellHooks shell_hooks() {
  ShellHooks hooks;
  hooks.show_widget = [](Core& core, bool quiet) { return show_widget(core, quiet); };
  hooks.ensure_window = [](platform::AppBridge& app, const std::string& label) {
    return ensure_window(app, label);
  };
  hooks.hotkey_status = [] { return hotkey_status(); };
  return hooks;
}

}  // namespace

bool take_force_show_widget() {
  // It affects this one start: a process this one starts later must not inherit it.
  const bool forced = platform::env_var(FORCE_SHOW_WIDGET).has_value();
  if (forced) {
    platform::unset_env_var(FORCE_SHOW_WIDGET);
  }
  return forced;
}

void show_widget_at_launch(platform::AppBridge& app, const Settings& settings, bool forced) {
  if ((forced || !settings.widgetHidden) && app.window_exists("widget")) {
    (void)app.show_window("widget");
  }
}

Status app_setup(platform::qt::QtApp& app, bool force_show_widget) {
  // 1. Settings, written back at once: a first start gets its file, an old one the current form.
  // A file that could not be read is never written over: the app runs on the defaults.
  const Result<Settings> read = load_settings_for_app();
  if (!read) {
    platform::log_line(read.error());
  }
  const Settings settings = read.value_or(default_settings());
  if (read) {
    (void)save_settings(settings);
  }

  // 2. The models folder (chosen, possibly relocated, once per process).
  std::error_code ec;
  std::filesystem::create_directories(models_dir(), ec);
  if (ec) {
    platform::log_line(ec.message());
  }

  // 3. The voice-activity model shipped beside the executable.
  store_vad_model_path_at_start();

  // 4. For history saves on any thread.
  const platform::AppHandle handle = app.handle();
  APP_HANDLE.set(handle);

  // 5. Entries a previous run left in the middle of a dictation.
  repair_history_at_launch();

  // 6. The recorder thread.
  auto recorder = start_recorder_thread();
  if (!recorder) {
    fatal("spawn recorder thread");
  }

  // 7. The one Core, reachable by every handler from now on.
  CoreOptions options;
  options.shell = shell_hooks();
  const CoreHandle core = make_core(handle, std::move(*recorder), settings, std::move(options));
  register_managed_core(core);

  // 8. The control endpoint, for the life of the process.
  start_control_endpoint(core, settings.port);

  // 9. Hotkeys; a refusal is recorded in the hotkey status, never fatal.
  bind_startup_hotkeys(*handle, settings);

  // 10. Closing a window only hides it.
  for (const char* label : {"settings", "history", "widget"}) {
    if (handle->window_exists(label)) {
      install_hide_on_close(*handle, label);
    }
  }

  // 11. The tray; only a menu that cannot be built fails the start.
  if (auto tray = build_tray(app); !tray) {
    return tray;
  }

  // 12, 13. The widget laid out, then shown unless hidden.
  apply_widget_layout(*handle, settings);
  show_widget_at_launch(*handle, settings, force_show_widget);

  // 14. The stall watchdog.
  runtime::spawn(watchdog_loop(core));

  // 15. The speech engine loads in the background.
  preload_engine(settings.model);

  // 16. A missing model is fetched in the background, once start-up is over.
  if (!model_installed(settings.model)) {
    try {
      std::thread(background_setup_thread, core).detach();
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  }
  return {};
}

}  // namespace quillet
