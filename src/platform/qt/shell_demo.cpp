// Opens the three windows with their embedded pages on the framework alone, for trying it by
// hand and for the tests that need a process of their own (second launch, restart).
//
//   quillet_shell_demo [--show] [--quit-after-ms N] [--restart-once] [--probe-file PATH]
//
// --probe-file appends one line per start: the arguments, then the open descriptors the
// process was started with. --restart-once restarts the process once (a relaunched process
// sees QUILLET_DEMO_RESTARTED and does not restart again). Command "echo" answers its arguments.
// Second launches are handed to the first unless QUILLET_SKIP_HOTKEY is "1".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/qt/qt_app.h"

namespace {

using namespace quillet::platform::qt;

std::string open_descriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    return out;
  }
  std::vector<int> fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) {
      fds.push_back(std::atoi(e->d_name));
    }
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (const int fd : fds) {
    out += (out.empty() ? "" : ",") + std::to_string(fd);
  }
  return out;
}

std::string option_value(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      return args[i + 1];
    }
  }
  return {};
}

bool has(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string probe = option_value(args, "--probe-file");
  if (!probe.empty()) {
    // Before the probe file itself is opened.
    const std::string fds = open_descriptors();
    std::string line;
    for (const auto& a : args) {
      line += a + " ";
    }
    std::ofstream(probe, std::ios::app) << "args=" << line << "fds=" << fds << "\n";
  }

  auto context = app_context(embedded_assets());
  if (!context) {
    quillet::platform::log_line("the application context failed: " + context.error());
    return 101;
  }
  QtApp app(argc, argv, std::move(*context));
  app.set_command_handler([](const CommandRequest& request, const CommandReply& reply) {
    if (request.command == "echo") {
      reply.resolve({{"args", request.args}, {"window", request.window}});
    } else {
      reply.reject(std::string("unknown command: ").append(request.command));
    }
  });

  if (quillet::platform::env_var("QUILLET_SKIP_HOTKEY") != "1") {
    auto claimed = app.claim_single_instance(
        [](const std::vector<std::string>& second_args, const std::string& cwd) {
          std::string line;
          for (const auto& a : second_args) {
            line += " " + a;
          }
          quillet::platform::log_line("second launch from " + cwd + ":" + line);
        });
    if (!claimed) {
      quillet::platform::log_line("single instance: " + claimed.error());
    } else if (!*claimed) {
      quillet::platform::log_line("handed over to the running instance");
      return 0;
    }
  }

  if (auto status = app.create_windows(); !status) {
    quillet::platform::log_line(status.error());
    return 101;
  }
  auto handle = app.handle();
  handle->set_hotkey_handler([](const std::string& accelerator, bool pressed) {
    quillet::platform::log_line("hotkey " + accelerator + (pressed ? " pressed" : " released"));
  });
  if (auto status = handle->register_hotkey("Control+Space"); !status) {
    quillet::platform::log_line("hotkey Control+Space: " + status.error());
  }
  if (app.context().default_window_icon) {
    auto menu = TrayMenu::create({{"widget", "Show / hide widget"}, {"quit", "Quit"}});
    if (menu) {
      (void)app.core().create_tray(
          *app.context().default_window_icon, "Quillet", *menu,
          [handle](const std::string& id) {
            if (id == "quit") {
              handle->exit(0);
            } else if (id == "widget") {
              auto visible = handle->window_visible("widget");
              (void)(visible && *visible ? handle->hide_window("widget")
                                         : handle->show_window("widget"));
            }
          },
          nullptr);
    }
  }
  if (has(args, "--show")) {
    for (const auto& label : app.core().window_labels()) {
      (void)handle->show_window(label);
    }
  }
  if (const auto ms = option_value(args, "--quit-after-ms"); !ms.empty()) {
    QTimer::singleShot(std::atoi(ms.c_str()), [handle] { handle->exit(0); });
  }
  if (has(args, "--restart-once") && !quillet::platform::env_var("QUILLET_DEMO_RESTARTED")) {
    quillet::platform::set_env_var("QUILLET_DEMO_RESTARTED", "1");
    // A descriptor without close-on-exec, as libraries leave them: the restart must not pass it on.
    [[maybe_unused]] const int leaked = ::open("/dev/null", O_RDONLY);
    QTimer::singleShot(300, [handle] { handle->restart({}); });
  }
  return app.exec();
}
