#include "shell/desktop_app.h"

#include <pthread.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/tensor_library.h"
#include "shell/app_setup.h"
#include "shortcut/hotkeys.h"
#include "shell/page_commands.h"
#include "shell/second_launch.h"
#include "shell/thread_defaults.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/qt/asset_table.h"
#include "platform/qt/qt_app.h"

namespace quillet {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8u * 1024u * 1024u;

void fatal_line(const std::string& text) {
  const std::string line = "[quillet] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Without a display the framework would abort inside Qt; say what to do instead.
bool display_missing() {
  const auto platform = platform::env_var("QT_QPA_PLATFORM");
  if (platform && !platform->empty() && *platform != "xcb") {
    return false;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool missing = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  return missing;
}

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
    fatal_line("unable to create thread with 8MiB stack");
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
  if (!apply_thread_count_defaults()) {
    fatal_line("the worker-thread count variables could not be set");
    return 101;
  }
  init_tensor_library();

  if (display_missing()) {
    fatal_line(
        "no X display to show the app on (DISPLAY is unset or unreachable) — start it inside a "
        "desktop session, or under a virtual one: Xvfb :99 & DISPLAY=:99 quillet");
    return 101;
  }

  // 9. The application context.
  auto context = context_on_large_stack();
  if (!context) {
    fatal_line("the generated application context failed (panicked) during its creation: " +
               context.error());
    return 101;
  }

  // 8. The framework's app with its plugins and handlers, then 10. its build.
  platform::qt::QtApp app(argc, argv, std::move(*context));
  const bool sandboxed =
      platform::env_var("QUILLET_SKIP_HOTKEY") == std::optional<std::string>("1");
  if (!sandboxed) {
    auto claimed = app.claim_single_instance(second_launch_handler());
    if (!claimed) {
      fatal_line("single instance: " + claimed.error());
    } else if (!*claimed) {
      // The running instance took this launch over and shows its widget.
      return 0;
    }
  }
  app.handle()->set_hotkey_handler(global_shortcut_handler());
  app.set_command_handler(make_page_command_handler(app.handle()));
  if (auto built = app.create_windows(); !built) {
    fatal_line("error while running Quillet: " + built.error());
    return 101;
  }
  if (auto setup = app_setup(app); !setup) {
    fatal_line("error while running Quillet: " + setup.error());
    return 101;
  }

  // 11, 12. From here the program's code runs in its callbacks, threads and tasks.
  return app.exec();
}

}  // namespace quillet
