#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code = quillet::run_tool_branch(args, {std::cout, std::cerr}))
    return *code;
  // Until the desktop shell lands, a launch without tool options has nothing to start.
  std::fputs("[quillet] the desktop app is not available in this build yet\n", stderr);
  return 0;
}
