// The shell's start-up steps without the rest of the app, for the restart test: the
// single-instance guard with the second-launch handler, the hotkeys bound from the default
// settings, and restart_now. Each start appends one line to $QUILLET_PROBE_FILE:
//   args=<arguments joined by |> force=<QUILLET_FORCE_SHOW_WIDGET or -> hotkey=<dictation text>
// A start without QUILLET_FORCE_SHOW_WIDGET restarts after 300 ms; the relaunched one (which has
// it) removes it as the setup step does and quits after a moment.
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/restart.h"
#include "platform/qt/asset_table.h"
#include "platform/qt/qt_app.h"
#include "shell/second_launch.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/hotkeys.h"

int main(int argc, char** argv) {
  using namespace quillet;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += (i > 1 ? "|" : "") + std::string(argv[i]);
  }
  const char* forced_value = std::getenv(FORCE_SHOW_WIDGET_VAR);
  const std::string forced = forced_value != nullptr ? forced_value : "-";
  if (forced_value != nullptr) {
    ::unsetenv(FORCE_SHOW_WIDGET_VAR);
  }

  auto context = platform::qt::app_context(platform::qt::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "probe: %s\n", context.error().c_str());
    return 101;
  }
  platform::qt::QtApp app(argc, argv, std::move(*context));
  auto claimed = app.claim_single_instance(second_launch_handler());
  if (!claimed || !*claimed) {
    std::fprintf(stderr, "probe: %s\n", claimed ? "handed over" : claimed.error().c_str());
    return 0;
  }
  auto handle = app.handle();
  handle->set_hotkey_handler(global_shortcut_handler());
  bind_startup_hotkeys(*handle, Settings{});
  const auto hotkeys = hotkey_status();
  std::ofstream(std::getenv("QUILLET_PROBE_FILE"), std::ios::app)
      << "args=" << args << " force=" << forced
      << " hotkey=" << (hotkeys ? hotkeys->dictation : "none") << "\n";

  if (forced_value == nullptr) {
    QTimer::singleShot(300, [handle] { restart_now(*handle); });
  } else {
    QTimer::singleShot(1500, [handle] { handle->exit(0); });
  }
  return app.exec();
}
