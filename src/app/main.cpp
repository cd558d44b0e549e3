#include <iostream>
#include <string>
#include <vector>

#include "shell/command_line.h"
#include "shell/desktop_app.h"

int main(int argc, char** argv) {
  // The tool branches run before anything of the desktop app exists, so they work on any
  // processor and without a display.
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code = quillet::run_tool_branch(args, {std::cout, std::cerr})) {
    return *code;
  }
  return quillet::run_desktop_app(argc, argv);
}
