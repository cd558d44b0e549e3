#include "shell/desktop_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/tensor_library.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/message_box.h"
#include "platform/qt/asset_table.h"
#include "platform/qt/display_probe.h"
#include "platform/qt/qt_app.h"
#include "shell/app_setup.h"
#include "shell/page_commands.h"
#include "shell/second_launch.h"
#include "shell/thread_defaults.h"
#include "shortcut/hotkeys.h"

namespace quillet {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024u * 1024u;

struct ContextJob {
  std::optional<Result<platform::qt::AppContext>> result;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = platform::qt::app_context(platform::qt::embedded_assets());
  } catch (const std::exception& e) {
    job->result = make_error(e.what());
  }
  return nullptr;
}

// The context is built on a thread of its own whose stack is reserved at 8 MiB, so that its size
// never depends on the main thread's stack (1 MiB on Windows).
Result<platform::qt::AppContext> context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    platform::log_line("unable to create thread with 8MiB stack");
    std::exit(101);
  }
  pthread_setname_np(thread, "ql-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    return make_error("the application context was not built");
  }
  return std::move(*job.result);
}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  // 6. The processor gate: the only refusal the user sees as a dialog.
  if (const auto reason = cpu_block_reason()) {
    append_setup_log("startup blocked: " + *reason);
    platform::show_error_box("Quillet", *reason);
    return 0;
  }

  // 7. Before any library thread or the runtime exists, so that every reader sees them.
  const bool force_show_widget = take_force_show_widget();
  if (!apply_thread_count_defaults()) {
    platform::log_line("the worker-thread count variables could not be set");
    return 101;
  }
  // Which of the tensor library's processor code the engines compute with, or why none.
  const auto processor_code = init_tensor_library();
  platform::log_line("speech engine: " +
                     (processor_code ? *processor_code : processor_code.error()));

  const std::optional<std::string> window_platform = platform::qt::choose_window_platform();
  if (!platform::qt::display_reachable(window_platform)) {
    platform::log_line(
        "no X display to show the app on (DISPLAY is unset or unreachable) — start it inside a "
        "desktop session, or under a virtual one: Xvfb :99 & DISPLAY=:99 quillet");
    return 101;
  }

  // 9. The application context.
  auto context = context_on_large_stack();
  if (!context) {
    platform::log_line("the generated application context failed (panicked) during its creation: " +
                       context.error());
    return 101;
  }

  // 8. The framework's app with its plugins and handlers, then 10. its build.
  platform::qt::QtApp app(argc, argv, std::move(*context), window_platform);
  if (!hotkeys_skipped()) {
    auto claimed = app.claim_single_instance(second_launch_handler());
    if (!claimed) {
      platform::log_line("single instance: " + claimed.error());
    } else if (!*claimed) {
      // The running instance took this launch over and shows its widget.
      return 0;
    }
  }
  app.handle()->set_hotkey_handler(global_shortcut_handler());
  app.handle()->set_hotkey_report_handler(hotkey_report_handler());
  app.set_command_handler(make_page_command_handler(app.handle()));
  if (auto built = app.create_windows(); !built) {
    platform::log_line("error while running Quillet: " + built.error());
    return 101;
  }
  if (auto setup = app_setup(app, force_show_widget); !setup) {
    platform::log_line("error while running Quillet: " + setup.error());
    return 101;
  }

  // 11, 12. From here the program's code runs in its callbacks, threads and tasks.
  return app.exec();
}

}  // namespace quillet
