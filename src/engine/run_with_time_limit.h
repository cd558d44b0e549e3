#pragma once
// Runs a download tool as a child process under a hard time limit, its output collected in a
// run log. The log lives in a folder of its own that only this user can enter and is created
// there exclusively, so nobody else can prepare or read it; it exists only while the child runs.
// Every failure text begins "downloading the model", whatever the command is.

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace quillet {

// What a child that ran to its end left: its standard output and standard error as one text,
// and whether its exit code was 0.
struct RunOutput {
  std::string text;
  bool success = false;
};

// Looks at the child and the clock at least every 150 ms, and at once when the child ends (so a
// finished transfer is not left waiting for the next tick); one still running after
// `limit_seconds` is killed and answered with "downloading the model: gave up after {}s".
Result<RunOutput> run_with_time_limit(const platform::ProcessSpec& command,
                                      std::uint64_t limit_seconds);

}  // namespace quillet
