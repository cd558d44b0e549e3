#pragma once
// Restarting the whole program: a stuck dictation is reset first, the caller is answered, and a
// moment later the executable is started again with the same arguments, its widget shown.

#include <chrono>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/app_bridge.h"

namespace quillet {

inline constexpr const char* FORCE_SHOW_WIDGET_VAR = "QUILLET_FORCE_SHOW_WIDGET";
// Between the page's answer and the relaunch, so that the answer reaches the page.
inline constexpr std::chrono::milliseconds RESTART_APP_DELAY{400};

// Prints "[quillet] restarting" and asks the framework to start the executable again, with
// QUILLET_FORCE_SHOW_WIDGET=1 in the new process's environment, and to end this process. Nothing
// should follow it: the process is ending.
void restart_now(platform::AppBridge& app);

// The page command: force_reset (its reply is not looked at), then restart_now in a detached
// task after `delay`; answers {"ok":true,"restarting":true} at once.
asio::awaitable<nlohmann::json> restart_app(CoreHandle core,
                                            std::chrono::milliseconds delay = RESTART_APP_DELAY);

}  // namespace quillet
