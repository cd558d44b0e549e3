#pragma once
// A second launch of the executable, handed to the running instance by the single-instance
// guard: it brings the running instance's widget back and does nothing else.

#include <functional>
#include <string>
#include <vector>

namespace quillet {

// Shows the widget (not quiet, so `widgetHidden` is cleared); the launch's arguments and working
// folder are ignored. Does nothing before the Core exists.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

// on_second_instance in the form QtApp::claim_single_instance takes.
std::function<void(const std::vector<std::string>&, const std::string&)> second_launch_handler();

}  // namespace quillet
