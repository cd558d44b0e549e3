#pragma once
// The tensor library's one-time set-up. On its first use it adds an OpenMP variable to the process
// environment; adding a variable reallocates the environment, and any thread reading it at that
// moment (the web engine's, the runtime's) can crash. Done at start-up, before other threads
// exist, the later first use finds the set-up done and changes nothing.

namespace quillet {

void init_tensor_library();

}  // namespace quillet
