#pragma once
// The command line's tool branches: help, provisioning, the remote commands and the autostart
// switch. Each does its one job and ends the process with its exit code; when the command line
// asks for none of them, the desktop app starts.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace quillet {

// Where the branches print: standard output and standard error in the process.
struct ToolIo {
  std::ostream& out;
  std::ostream& err;
};

// Runs the first tool branch that `args` (the program path first) asks for, in the fixed order
// help, "--setup-stt", the first remote option, "--autostart", and answers its exit code; nothing
// when no branch applies. Options match whole arguments exactly, wherever they stand.
std::optional<int> run_tool_branch(std::span<const std::string> args, ToolIo io);

}  // namespace quillet
