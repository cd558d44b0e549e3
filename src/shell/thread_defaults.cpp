/*
 * Picks one thread count from the machine's core counts and writes it, as decimal text, to the
 * environment variables of both compute libraries.
 */
#include "shell/thread_defaults.h"

#include <string>

#include "engine/cpu_gate.h"
#include "platform/env.h"
#include "platform/system_info.h"

namespace quillet {

unsigned default_thread_count(unsigned logical, unsigned physical) {
  const unsigned cores = physical == 0 ? 1 : physical;
  if (logical == 0) {
    return cores;
  }
  // 16 logical over 8 physical cores gives 8; 2 logical over 8 physical gives 2.
  return logical < cores ? logical : cores;
}

bool apply_thread_count_defaults() {
  const std::string value =
      std::to_string(default_thread_count(platform::logical_cores(), physical_core_count()));
  for (const auto name : {TENSOR_THREADS_VAR, PARALLEL_WORK_THREADS_VAR}) {
    // Not overwriting: a variable the user set, even to nothing, is theirs.
    if (!platform::set_env_var_unless_set(std::string(name), value)) {
      return false;
    }
  }
  return true;
}

}  // namespace quillet
