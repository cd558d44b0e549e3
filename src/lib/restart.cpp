/*
 * Restarts the app after a forced reset. restart_app awaits the reset, hands the delay and the
 * restart to a spawned task, and answers without waiting for them.
 */
#include "lib/restart.h"

#include <utility>

#include "core/recovery.h"
#include "platform/env.h"
#include "runtime/runtime.h"

namespace quillet {

void set_force_show_widget() {
  platform::set_env_var(FORCE_SHOW_WIDGET_VAR, "1");
}

void restart_now(platform::AppBridge& app) {
  note_on_stderr("restarting");
  // Must come before app.restart(), so that the variable is in the environment by then.
  set_force_show_widget();
  app.restart();
}

asio::awaitable<nlohmann::json> restart_app(CoreHandle core, std::chrono::milliseconds delay) {
  auto reset = force_reset(core);
  (void)co_await std::move(reset);
  runtime::spawn([core, delay]() -> asio::awaitable<void> {
    co_await runtime::sleep(delay);
    restart_now(*core->app);
  });
  co_return nlohmann::json{{"ok", true}, {"restarting", true}};
}

}  // namespace quillet
