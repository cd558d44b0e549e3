#pragma once
// The tensor library's one-time set-up: its processor code chosen and registered
// (processor_code.h). Registering the backend adds an OpenMP variable to the process
// environment; adding a variable reallocates the environment, and any thread reading it at that
// moment (the web engine's, the runtime's) can crash. Done at start-up, before other threads
// exist, the later first use finds the set-up done and changes nothing.

#include <string>

#include "platform/result.h"

namespace quillet {

// The processor the engines compute for, as the start-up logs it: "processor code for zen4"; or
// why there is none.
Result<std::string> init_tensor_library();

}  // namespace quillet
