#include "shell/second_launch.h"

#include "core/managed_core.h"
#include "widget/widget_visibility.h"

namespace quillet {

void on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  // A second launch never starts a dictation or opens another window, whatever it was given.
  (void)args;
  (void)cwd;
  if (CoreHandle core = managed_core()) {
    (void)show_widget(*core, false);
  }
}

std::function<void(const std::vector<std::string>&, const std::string&)> second_launch_handler() {
  return [](const std::vector<std::string>& args, const std::string& cwd) {
    on_second_instance(args, cwd);
  };
}

}  // namespace quillet
