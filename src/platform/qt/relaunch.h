#pragma once
// Starting this executable anew with the arguments it was started with.

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::platform::qt {

// Marks every descriptor above standard error close-on-exec, then starts the running executable
// detached with `args` (without the program name). The new process inherits the environment
// (with `extra_env` added) and the three standard streams, and nothing else: no socket, pipe or
// file of this one.
Status relaunch_self(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace quillet::platform::qt
