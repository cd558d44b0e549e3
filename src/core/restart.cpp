#include "core/restart.h"

#include <utility>

#include "core/recovery.h"
#include "platform/log.h"
#include "runtime/runtime.h"

namespace quillet {

void restart_now(platform::AppBridge& app) {
  platform::log_line("restarting");
  // Given to the new process only: writing this process's environment now would race with the
  // threads that read it.
  app.restart({{FORCE_SHOW_WIDGET_VAR, "1"}});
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
