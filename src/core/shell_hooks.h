#pragma once
// What the core needs of the application shell, which owns the windows and the hotkeys. The
// shell fills these when it builds the core; a hook left empty means there is no shell (a test,
// the command line), and the core then does without it.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_bridge.h"
#include "platform/result.h"

namespace quillet {

class Core;

// The two hotkey status texts the shell keeps: how registering the dictation hotkey and the
// widget hotkey went ("registered (…)", "failed (…): …", "off …").
struct HotkeyStatus {
  std::string dictation;
  std::string widget;
};

struct ShellHooks {
  // Makes the widget window exist and shows it; with `quiet` the `widgetHidden` setting is left
  // alone. Answers {"ok":true,"rebuilt":…,"visible":true} or {"ok":false,"error":…}.
  std::function<nlohmann::json(Core& core, bool quiet)> show_widget;
  // Shows the window with this label, creating it again from its definition when it is gone.
  // Answers whether it had to be created, or the error text.
  std::function<Result<bool>(platform::AppBridge& app, const std::string& label)> ensure_window;
  // A copy of the hotkey status texts; none before the shell first stored them.
  std::function<std::optional<HotkeyStatus>()> hotkey_status;
};

}  // namespace quillet
