#pragma once
// The three windows, "widget", "settings" and "history". The program never closes them: a close
// request only hides the window. ensure_window is the one way every part brings a window to the
// screen, and it builds a window anew when the framework has lost it.

#include <string>
#include <string_view>

#include "platform/app_bridge.h"
#include "platform/result.h"

namespace quillet {

class Core;

inline constexpr char WIDGET_WINDOW[] = "widget";
inline constexpr char SETTINGS_WINDOW[] = "settings";
inline constexpr char HISTORY_WINDOW[] = "history";

// One of the three labels above.
bool is_app_window(std::string_view label);

// Brings an existing window forward (unminimized, shown, focused unless it is the widget) and
// answers false, or builds a lost one anew, shown, and answers true. A rebuilt widget is laid out
// from the live settings of the managed Core. Failures: "show {}: {}", "unknown window: {}",
// "rebuild {}: {}". Callable from any thread.
Result<bool> ensure_window(platform::AppBridge& app, const std::string& label);
// The same with the Core given, for callers that hold it (a rebuilt widget reads its settings);
// with none the rebuilt widget keeps the size and place it was built with.
Result<bool> ensure_window(platform::AppBridge& app, const std::string& label, Core* core);

// The close handling of every window: the close is cancelled, so the window and its page stay
// alive, and the window is hidden. Every other event passes untouched.
void hide_on_close(platform::AppBridge& app, const std::string& label,
                   platform::WindowEvent& event);
// Makes hide_on_close the window's event handler; `app` must outlive the window.
void install_hide_on_close(platform::AppBridge& app, const std::string& label);

// The bodies of the page commands open_settings and open_history (null on success, the text as
// the rejection).
Status open_settings(platform::AppBridge& app);
Status open_history(platform::AppBridge& app);

}  // namespace quillet
